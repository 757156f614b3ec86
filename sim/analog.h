// The analogue front end: what each ADC input of the charger sees, in volts, as a
// function of virtual time, with optional seeded noise and single-sample glitches.
// The ADC asks it for codes; tests and bay models speak volts to it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "virtual_time.h"

namespace sim {

// PA2, PA3, PA4, PA5, PB0, PB1, the internal temperature sensor (ADC channel 16)
// and the internal reference (channel 17).
enum class AnalogInput { Temp0, Temp1, Current0, Current1, Voltage0, Voltage1, ChipTemp, Vrefint };

inline constexpr int kAnalogInputs = 8;

// The input an ADC channel number reads; channels with nothing connected give nullopt.
std::optional<AnalogInput> input_of_channel(int channel);

// Disturbances added to an input's conversions. Deterministic: each conversion's
// disturbance depends only on the seed, the input and the conversion's number.
struct AnalogNoise {
    double sigma_volts = 0.0;  // gaussian noise on every conversion
    // One conversion of the input in every spike_every reads full scale (4095),
    // one in every dropout_every reads 0; 0 switches them off. Counted in scans,
    // at a phase drawn from the seed. Every 66 or more leaves at most one of each
    // in a window of 66 scans.
    int spike_every = 0;
    int dropout_every = 0;
    bool quiet() const { return sigma_volts == 0.0 && spike_every == 0 && dropout_every == 0; }
};

class AnalogFrontEnd {
public:
    using Source = std::function<double(Duration)>;  // volts at virtual time t

    AnalogFrontEnd();

    void set_voltage(AnalogInput input, double volts);  // constant from now on
    void set_source(AnalogInput input, Source source);
    double voltage(AnalogInput input, Duration t) const;

    void set_noise(AnalogInput input, AnalogNoise noise);
    void set_noise(AnalogNoise noise);  // every input
    const AnalogNoise& noise(AnalogInput input) const { return inputs_[index(input)].noise; }
    void set_seed(std::uint64_t seed);

    // 12 bits over the 3.3 V reference, each code centred on its voltage (an ideal
    // converter), clamped to 0..4095.
    static std::uint16_t code(double volts);

    // The code conversion number `conversion` (of scan `scan`) reads, for an input
    // at `volts`: the ideal code disturbed by the input's noise.
    std::uint16_t sample(AnalogInput input, double volts, std::uint64_t conversion, std::uint64_t scan) const;

    // True while an input holds a constant voltage without noise: its conversions
    // all read the same code.
    bool steady(AnalogInput input) const {
        const Input& in = inputs_[index(input)];
        return !in.source && in.noise.quiet();
    }

    // Called before any input changes, so that a lazy converter can first bring
    // what it has already converted up to date with the old values.
    void set_change_hook(std::function<void()> hook) { change_hook_ = std::move(hook); }

    static constexpr double kReferenceVolts = 3.3;

private:
    struct Input {
        double volts = 0.0;
        Source source;
        AnalogNoise noise;
    };
    static std::size_t index(AnalogInput input) { return static_cast<std::size_t>(input); }
    void changing() {
        if (change_hook_) change_hook_();
    }

    std::array<Input, kAnalogInputs> inputs_;
    std::uint64_t seed_ = 0x636b6565'70657231ull;
    // Standard normal quantiles at (i + 0.5) / N: a table lookup per noisy
    // conversion instead of logarithms and square roots.
    static constexpr std::size_t kGaussTable = 1024;
    std::array<float, kGaussTable> gauss_{};
    std::function<void()> change_hook_;
};

}  // namespace sim
