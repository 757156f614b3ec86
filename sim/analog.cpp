/*
 * Turns the voltage on each ADC input into the 12-bit code a conversion reads. An input holds
 * either a constant or a source function of time, and the setters call the change hook before they
 * touch anything. Noise keeps no running state: sample() hashes the seed, the input and the
 * conversion or scan number, so the same conversion gives the same code however often or in
 * whatever order it is asked for. Its gaussian part comes from a table that the constructor fills.
 */
#include "analog.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sim {

namespace {

std::uint64_t mix(std::uint64_t x) {  // splitmix64's finaliser
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

double normal_quantile(double p) {
    // Newton's method on the normal distribution function, from x = 0.
    double x = 0.0;
    // Needs p strictly between 0 and 1. The curve bends so that the steps from 0 approach the root
    // from one side without overshooting.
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

std::optional<AnalogInput> input_of_channel(int channel) {
    switch (channel) {
    case 2: return AnalogInput::Temp0;
    case 3: return AnalogInput::Temp1;
    case 4: return AnalogInput::Current0;
    case 5: return AnalogInput::Current1;
    case 8: return AnalogInput::Voltage0;
    case 9: return AnalogInput::Voltage1;
    case 16: return AnalogInput::ChipTemp;
    case 17: return AnalogInput::Vrefint;
    default: return std::nullopt;
    }
}

AnalogFrontEnd::AnalogFrontEnd() {
    // Typical values of the chip's own sensors; the board's pins idle at 0 V.
    inputs_[index(AnalogInput::ChipTemp)].volts = 1.40;
    inputs_[index(AnalogInput::Vrefint)].volts = 1.20;
    // Taking the middle of each of the 1024 slots keeps p off 0 and 1, where the quantile is
    // infinite. The outermost entries, at p = 0.5 / 1024 and its mirror, limit the noise to about
    // 3.3 sigma.
    for (std::size_t i = 0; i < kGaussTable; ++i)
        gauss_[i] = static_cast<float>(normal_quantile((static_cast<double>(i) + 0.5) / kGaussTable));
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

std::uint16_t AnalogFrontEnd::code(double volts) {
    // 1.65 V gives 2048; 3.3 V gives 4096, which the clamp below brings to 4095.
    const double steps = std::round(volts / kReferenceVolts * 4096.0);
    if (!(steps > 0.0)) return 0;  // also a NaN from a broken source
    return static_cast<std::uint16_t>(std::min(steps, 4095.0));
}

std::uint16_t AnalogFrontEnd::sample(AnalogInput input, double volts, std::uint64_t conversion,
                                     std::uint64_t scan) const {
    const Input& in = inputs_[index(input)];
    const AnalogNoise& n = in.noise;
    if (n.quiet()) return code(volts);
    // The input's index goes into the top byte before mixing, so inputs sharing a seed get
    // different phases and noise.
    const std::uint64_t stream = mix(seed_ ^ (static_cast<std::uint64_t>(index(input)) << 56));
    if (n.spike_every > 0) {
        const auto every = static_cast<std::uint64_t>(n.spike_every);
        // The hash sets the phase: with every = 100 and a remainder of 30, scans 70, 170 and so on
        // spike. A spike wins over a dropout due in the same scan.
        if ((scan + stream % every) % every == 0) return 4095;
    }
    if (n.dropout_every > 0) {
        const auto every = static_cast<std::uint64_t>(n.dropout_every);
        // Other bits of the same hash give dropouts a phase of their own.
        if ((scan + (stream >> 20) % every) % every == 0) return 0;
    }
    if (n.sigma_volts == 0.0) return code(volts);
    const std::uint64_t h = mix(stream ^ conversion);
    return code(volts + n.sigma_volts * static_cast<double>(gauss_[h % kGaussTable]));
}

}  // namespace sim
