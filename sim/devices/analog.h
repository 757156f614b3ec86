// The analogue front end: what each ADC input of the charger sees, in volts, as a
// function of virtual time, with optional seeded noise and single-sample glitches.
// The ADC asks it for codes; tests and bay models speak volts to it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "virtual_time.h"

namespace sim {

// The charger's analogue inputs: each bay's temperature, current and voltage
// sense, the chip's temperature sensor and its internal reference (their pins and
// ADC channels: netlist.h).
enum class AnalogInput { Temp0, Temp1, Current0, Current1, Voltage0, Voltage1, ChipTemp, Vrefint };

inline constexpr int kAnalogInputs = 8;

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
    static constexpr std::size_t kGaussTable = 1024;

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
    static std::uint16_t code(double volts) { return code_of_steps(volts * kCodesPerVolt); }

    // The conversions of one input held at one voltage: the ideal code disturbed
    // by the input's noise, conversion by conversion. Cheap to make and to call,
    // the ADC makes one per rank each time it catches up.
    class Draw {
    public:
        std::uint16_t operator()(std::uint64_t conversion, std::uint64_t scan) const {
            if (fixed_ >= 0) return static_cast<std::uint16_t>(fixed_);
            if (spike_every_ != 0 && (scan + spike_phase_) % spike_every_ == 0) return 4095;
            if (dropout_every_ != 0 && (scan + dropout_phase_) % dropout_every_ == 0) return 0;
            if (sigma_ == 0.0) return steady_;
            const std::size_t g = mix(stream_ ^ conversion) % kGaussTable;
            if (codes_ != nullptr) return (*codes_)[g];
            return code_of_steps(centre_ + sigma_ * static_cast<double>((*gauss_)[g]));
        }
        // Every conversion reads this code (no noise), or -1.
        int fixed() const { return fixed_; }

    private:
        friend class AnalogFrontEnd;
        int fixed_ = 0;
        std::uint16_t steady_ = 0;
        double centre_ = 0.0, sigma_ = 0.0;  // in steps of the converter
        std::uint64_t stream_ = 0;
        std::uint64_t spike_every_ = 0, spike_phase_ = 0, dropout_every_ = 0, dropout_phase_ = 0;
        const std::array<float, kGaussTable>* gauss_ = nullptr;
        const std::array<std::uint16_t, kGaussTable>* codes_ = nullptr;  // the same, tabulated
    };
    Draw draw(AnalogInput input, double volts) const;
    // What conversion number `conversion` (of scan `scan`) of an input at `volts` reads.
    std::uint16_t sample(AnalogInput input, double volts, std::uint64_t conversion,
                         std::uint64_t scan) const {
        return draw(input, volts)(conversion, scan);
    }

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
    static constexpr double kCodesPerVolt = 4096.0 / kReferenceVolts;

private:
    static std::uint16_t code_of_steps(double steps) {
        // Round half up, clamp; a NaN from a broken source reads 0.
        const double up = steps + 0.5;
        if (!(up >= 1.0)) return 0;
        if (up >= 4095.0) return 4095;
        return static_cast<std::uint16_t>(up);
    }
    static std::uint64_t mix(std::uint64_t x) {  // splitmix64's finaliser
        x += 0x9E3779B97F4A7C15ull;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        return x ^ (x >> 31);
    }

    struct Input {
        double volts = 0.0;
        Source source;
        AnalogNoise noise;
        // The noisy codes at a voltage drawn twice in a row, by gaussian index:
        // an input that holds its voltage costs a hash and a lookup per conversion.
        struct Tabulated {
            double volts = 0.0, sigma = -1.0;
            std::array<std::uint16_t, kGaussTable> codes{};
        };
        mutable double last_drawn = -1.0;
        mutable std::unique_ptr<Tabulated> tabulated;
    };
    static std::size_t index(AnalogInput input) { return static_cast<std::size_t>(input); }
    void changing() {
        if (change_hook_) change_hook_();
    }

    std::array<Input, kAnalogInputs> inputs_;
    std::uint64_t seed_ = 0x636b6565'70657231ull;
    // Standard normal quantiles at (i + 0.5) / N: a table lookup per noisy
    // conversion instead of logarithms and square roots.
    std::array<float, kGaussTable> gauss_{};
    std::function<void()> change_hook_;
};

}  // namespace sim
