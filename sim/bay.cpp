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

Bay::Bay(const BayParams& params, std::function<Duration()> now) : params_(params), now_(std::move(now)) {
    history_[0] = solve();
}

void Bay::insert(const Cell& cell) {
    const Duration t = now_();
    advance_to(t);
    cell_ = cell;
    begin_segment(t);
}

std::optional<Cell> Bay::remove() {
    const Duration t = now_();
    advance_to(t);
    std::optional<Cell> out = std::move(cell_);
    cell_.reset();
    begin_segment(t);
    return out;
}

const Cell* Bay::cell(Duration t) {
    advance_to(t);
    return cell_ ? &*cell_ : nullptr;
}

void Bay::set_charge_duty(double duty, Duration t) {
    advance_to(t);
    charge_duty_ = std::clamp(duty, 0.0, 1.0);
    begin_segment(t);
}

void Bay::set_discharge_duty(double duty, Duration t) {
    advance_to(t);
    discharge_duty_ = std::clamp(duty, 0.0, 1.0);
    begin_segment(t);
}

double Bay::current_mA(Duration t) { return segment_at(t).milliamps; }

double Bay::terminal_volts(Duration t) { return segment_at(t).volts; }

double Bay::temperature_sense_volts(Duration t) {
    (void)segment_at(t);
    const double celsius = cell_ ? cell_->temperature_c() : params_.ambient_c;
    const double ntc =
        kNtcOhmAt25 * std::exp(kNtcBeta * (1.0 / (celsius + kKelvin) - 1.0 / (25.0 + kKelvin)));
    return kSensorSupplyVolts * ntc / (ntc + kNtcPullupOhm);
}

Bay::Segment Bay::solve() const {
    const double source = charge_duty_ * params_.charge_supply_volts;
    const double rs = params_.charge_series_ohm;
    if (!cell_) {
        // An empty bay: the stage drives only the pull-down.
        const double volts = source * params_.terminal_pulldown_ohm / (params_.terminal_pulldown_ohm + rs);
        return {Duration{0}, volts, 1000.0 * volts / params_.terminal_pulldown_ohm};
    }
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
    const double drawn = load * volts;
    return {Duration{0}, volts, 1000.0 * (charge - drawn)};
}

void Bay::begin_segment(Duration t) {
    Segment segment = solve();
    // Segments stay in time order even if a change arrives late.
    segment.start = std::max(t, history_[head_].start);
    if (segment.start == history_[head_].start) {
        history_[head_] = segment;
        return;
    }
    head_ = (head_ + 1) % kHistory;
    history_[head_] = segment;
    count_ = std::min(count_ + 1, kHistory);
}

Duration Bay::step_limit() const {
    const double milliamps = std::abs(history_[head_].milliamps);
    if (!cell_ || milliamps == 0) return kMaxStep;
    const double limit_s = kMaxStepFraction * cell_->params().capacity_mAh * 3600.0 / milliamps;
    const auto limit = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(limit_s));
    return std::clamp(limit, Duration{1}, kMaxStep);
}

void Bay::advance_to(Duration t) {
    if (!cell_) {
        if (integrated_to_ < t) integrated_to_ = t;
        return;
    }
    while (integrated_to_ < t) {
        const double milliamps = history_[head_].milliamps;
        if (milliamps == 0) {  // nothing flows: nothing changes
            integrated_to_ = t;
            break;
        }
        const Duration step = std::min(t - integrated_to_, step_limit());
        const double hours = seconds(step) / 3600.0;
        cell_->pass(milliamps, seconds(step));
        charge_passed_mAh_ += milliamps * hours;
        integrated_to_ += step;
        // The charge moved, so the cell's voltage and current did too.
        begin_segment(integrated_to_);
    }
}

const Bay::Segment& Bay::segment_at(Duration t) {
    // A stretch without a duty change is brought up to date once it is long
    // enough to have moved the cell's voltage.
    if (t > integrated_to_ && (!cell_ || t - integrated_to_ >= step_limit())) advance_to(t);
    std::size_t index = head_;
    for (std::size_t n = 1; n < count_ && history_[index].start > t; ++n) {
        index = (index + kHistory - 1) % kHistory;
    }
    return history_[index];
}

}  // namespace sim
