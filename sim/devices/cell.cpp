#include "cell.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace sim {

namespace {

// Open-circuit voltage over the state of charge of a NiMH cell (NiCd is alike): a
// quick rise out of empty, a long flat plateau, and a climb towards full. The
// first point is replaced by the cell's own empty voltage.
constexpr std::array<std::pair<double, double>, 9> kCurve{{
    {0.00, 1.00},
    {0.02, 1.12},
    {0.05, 1.18},
    {0.10, 1.22},
    {0.30, 1.26},
    {0.60, 1.29},
    {0.80, 1.32},
    {0.90, 1.35},
    {1.00, Cell::kFullVoltage},
}};

}  // namespace

Cell::Cell(const CellParams& params)
    : params_(params), charge_mAh_(std::max(0.0, params.state_of_charge) * params.capacity_mAh) {}

double Cell::open_circuit_voltage() const {
    const double soc = state_of_charge();
    if (soc >= 1.0) {
        // Past full the charge no longer goes into storage and the voltage rises
        // steeply towards the overcharge voltage.
        const double over = (soc - 1.0) / params_.overcharge_scale;
        return kFullVoltage + (params_.overcharge_voltage - kFullVoltage) * (1.0 - std::exp(-over));
    }
    if (soc <= 0.0) return params_.empty_voltage;
    for (std::size_t i = 1; i < kCurve.size(); ++i) {
        if (soc <= kCurve[i].first) {
            const auto [s0, v0_curve] = kCurve[i - 1];
            const auto [s1, v1] = kCurve[i];
            const double v0 = i == 1 ? params_.empty_voltage : v0_curve;
            return v0 + (v1 - v0) * (soc - s0) / (s1 - s0);
        }
    }
    return kFullVoltage;
}

void Cell::pass(double milliamps, double seconds) {
    const double mAh = milliamps * seconds / 3600.0;
    if (mAh <= 0) {
        charge_mAh_ = std::max(0.0, charge_mAh_ + mAh);
        return;
    }
    // Below full only part of the charge is stored; the rest of the step, once
    // full is reached, counts whole towards the overcharge.
    const double room = params_.capacity_mAh - charge_mAh_;
    const double stored = mAh * params_.charge_efficiency;
    if (room <= 0) {
        charge_mAh_ += mAh;
    } else if (stored <= room) {
        charge_mAh_ += stored;
    } else {
        charge_mAh_ = params_.capacity_mAh + (mAh - room / params_.charge_efficiency);
    }
}

}  // namespace sim
