/*
 * Turns an input's voltage into ADC codes with repeatable noise. The constructor fills a table of
 * normal quantiles, the setters run the change hook before they touch an input, and draw() packs
 * voltage, noise and seed into a Draw that the converter calls per conversion. Randomness comes
 * from hashing, not from a running generator, so the order of calls does not alter a code.
 */
#include "analog.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sim {

namespace {

// p must lie strictly between 0 and 1, where the root is finite; the table's half-step offset
// keeps it within 0.5/1024 and 1023.5/1024.
double normal_quantile(double p) {
    // Newton's method on the normal distribution function, from x = 0.
    double x = 0.0;
    for (int i = 0; i < 60; ++i) {
        const double cdf = 0.5 * std::erfc(-x / std::sqrt(2.0));
        const double pdf = std::exp(-0.5 * x * x) / std::sqrt(2.0 * std::numbers::pi);
        const double step = (cdf - p) / pdf;
        x -= step;
        if (std::fabs(step) < 1e-12) break;
    }
    return x;
}

}  // namespace

AnalogFrontEnd::AnalogFrontEnd() {
    // Typical values of the chip's own sensors; the board's pins idle at 0 V.
    inputs_[index(AnalogInput::ChipTemp)].volts = 1.40;
    inputs_[index(AnalogInput::Vrefint)].volts = 1.20;
    for (std::size_t i = 0; i < kGaussTable; ++i)
        gauss_[i] =
            static_cast<float>(normal_quantile((static_cast<double>(i) + 0.5) / kGaussTable));
}

void AnalogFrontEnd::set_voltage(AnalogInput input, double volts) {
    changing();
    Input& in = inputs_[index(input)];
    in.volts = volts;
    // voltage() prefers a source over the constant, so a source left here would hide the new
    // value.
    in.source = nullptr;
}

void AnalogFrontEnd::set_source(AnalogInput input, Source source) {
    changing();
    inputs_[index(input)].source = std::move(source);
}

double AnalogFrontEnd::voltage(AnalogInput input, Duration t) const {
    const Input& in = inputs_[index(input)];
    return in.source ? in.source(t) : in.volts;
}

void AnalogFrontEnd::set_noise(AnalogInput input, AnalogNoise noise) {
    changing();
    inputs_[index(input)].noise = noise;
}

void AnalogFrontEnd::set_noise(AnalogNoise noise) {
    changing();
    for (auto& in : inputs_) in.noise = noise;
}

void AnalogFrontEnd::set_seed(std::uint64_t seed) {
    changing();
    seed_ = seed;
}

AnalogFrontEnd::Draw AnalogFrontEnd::draw(AnalogInput input, double volts) const {
    const AnalogNoise& n = inputs_[index(input)].noise;
    Draw d;
    d.steady_ = code(volts);
    // -1 sends the call operator past its early return to the glitch and noise steps.
    d.fixed_ = n.quiet() ? d.steady_ : -1;
    if (n.quiet()) return d;
    d.centre_ = volts * kCodesPerVolt;
    d.sigma_ = n.sigma_volts * kCodesPerVolt;
    d.stream_ = mix(seed_ ^ (static_cast<std::uint64_t>(index(input)) << 56));
    d.gauss_ = &gauss_;
    const Input& in = inputs_[index(input)];
    if (in.tabulated && in.tabulated->volts == volts && in.tabulated->sigma == d.sigma_) {
        d.codes_ = &in.tabulated->codes;
    } else if (in.last_drawn == volts) {
        // Filling 1024 codes pays only once a voltage repeats, so a moving input skips it. The
        // Draw merely points at this table, which a later draw of the same input may refill.
        if (!in.tabulated) in.tabulated = std::make_unique<Input::Tabulated>();
        in.tabulated->volts = volts;
        in.tabulated->sigma = d.sigma_;
        for (std::size_t g = 0; g < kGaussTable; ++g)
            in.tabulated->codes[g] =
                code_of_steps(d.centre_ + d.sigma_ * static_cast<double>(gauss_[g]));
        d.codes_ = &in.tabulated->codes;
    }
    in.last_drawn = volts;
    if (n.spike_every > 0) {
        d.spike_every_ = static_cast<std::uint64_t>(n.spike_every);
        // With spike_every 100 and phase 30, scans 70, 170 and so on read 4095.
        d.spike_phase_ = d.stream_ % d.spike_every_;
    }
    if (n.dropout_every > 0) {
        d.dropout_every_ = static_cast<std::uint64_t>(n.dropout_every);
        // Other hash bits than the spike's: with equal periods the phases would otherwise coincide
        // and the spike, tested first, would hide every dropout.
        d.dropout_phase_ = (d.stream_ >> 20) % d.dropout_every_;
    }
    return d;
}

}  // namespace sim
