#include "bay.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

constexpr double kNtcOhmAt25 = 10'000;
constexpr double kNtcBeta = 3950;
constexpr double kNtcPullupOhm = 10'000;
constexpr double kSensorSupplyVolts = 3.3;
constexpr double kKelvin = 273.15;

// Longest integration step, and the largest part of the capacity one step may
// move: small enough that the voltage stays smooth on the steep rise past full.
constexpr Duration kMaxStep = std::chrono::seconds(1);
constexpr double kMaxStepFraction = 0.001;

}  // namespace

BayParams bay0_params() { return BayParams{}; }

BayParams bay1_params() {
    BayParams params;
    params.current_zero_volts = 1.671;
    params.voltage_offset_volts = 0;
    return params;
}

Bay::Bay(const BayParams& params, std::function<Duration()> now)
    : params_(params), now_(std::move(now)), step_(kMaxStep) {
    changed();
}

void Bay::insert(const Cell& cell) {
    advance_to(now_());
    cell_ = cell;
    cell_->place_in(params_.ambient_c);
    changed();
}

std::optional<Cell> Bay::remove() {
    advance_to(now_());
    std::optional<Cell> out = std::move(cell_);
    cell_.reset();
    changed();
    return out;
}

const Cell* Bay::cell() {
    advance_to(now_());
    return cell_ ? &*cell_ : nullptr;
}

void Bay::set_charge_duty(double duty, Duration t) {
    advance_to(t);
    charge_duty_ = std::clamp(duty, 0.0, 1.0);
    changed();
}

void Bay::set_discharge_duty(double duty, Duration t) {
    advance_to(t);
    discharge_duty_ = std::clamp(duty, 0.0, 1.0);
    changed();
}

double Bay::temperature_sense_volts() const {
    const double celsius = cell_ ? cell_->temperature_c() : params_.ambient_c;
    const double ntc =
        kNtcOhmAt25 * std::exp(kNtcBeta * (1.0 / (celsius + kKelvin) - 1.0 / (25.0 + kKelvin)));
    return kSensorSupplyVolts * ntc / (ntc + kNtcPullupOhm);
}

void Bay::changed() {
    const double source = charge_duty_ * params_.charge_supply_volts;
    const double rs = params_.charge_series_ohm;
    if (!cell_) {
        // An empty bay: the stage drives only the pull-down.
        volts_ = source * params_.terminal_pulldown_ohm / (params_.terminal_pulldown_ohm + rs);
        milliamps_ = 1000.0 * volts_ / params_.terminal_pulldown_ohm;
        step_ = kMaxStep;
    } else {
        const double e = cell_->open_circuit_voltage();
        const double r = cell_->resistance_ohm();
        const double load = discharge_duty_ / params_.discharge_load_ohm;  // mean conductance
        // Terminal voltage with the charge stage conducting; its diode blocks any
        // current back into the stage.
        double volts = (e + r * source / rs) / (1.0 + r / rs + r * load);
        double charge = (source - volts) / rs;
        if (charge < 0) {
            charge = 0;
            volts = e / (1.0 + r * load);
        }
        volts_ = volts;
        milliamps_ = 1000.0 * (charge - load * volts);
        step_ = kMaxStep;
        if (milliamps_ != 0) {
            const double limit_s =
                kMaxStepFraction * cell_->params().capacity_mAh * 3600.0 / std::abs(milliamps_);
            const auto limit =
                std::chrono::duration_cast<Duration>(std::chrono::duration<double>(limit_s));
            step_ = std::clamp(limit, Duration{1}, kMaxStep);
        }
    }
    if (listener_) listener_();
}

void Bay::set_ambient_c(double celsius) {
    advance_to(now_());
    params_.ambient_c = celsius;
    changed();
}

void Bay::advance_to(Duration t) {
    if (t <= integrated_to_) return;
    if (!cell_) {  // nothing in the springs: nothing changes
        integrated_to_ = t;
        return;
    }
    // With no current the cell still relaxes, cools and self-discharges, in
    // steps of at most a second.
    while (integrated_to_ < t) {
        const Duration step = std::min(t - integrated_to_, step_);
        const double s = seconds(step);
        cell_->pass(milliamps_, s, params_.ambient_c);
        charge_passed_mAh_ += milliamps_ * s / 3600.0;
        integrated_to_ += step;
        changed();  // the charge moved, so the cell's voltage and current did too
    }
}

}  // namespace sim
