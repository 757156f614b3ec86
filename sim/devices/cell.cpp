#include "cell.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace sim {

namespace {

// Equilibrium voltage over the state of charge of a NiMH cell (NiCd is alike) at
// 25 C: a quick rise out of empty, a long flat plateau, and a climb towards full.
// The first point is replaced by the cell's own empty voltage, the last by its
// full voltage, and no point lies above that.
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

// The polarisation is an electrode overpotential: nearly flat in the current
// from C/10 up, falling off towards none below C/100 (rates in C, per hour).
constexpr double kPolarizationKneeRate = 0.01;
// The overcharge reaction's voltage needs a current to drive it: most of it at
// C/20 and above, little at a C/300 trickle.
constexpr double kOverchargeKneeRate = 0.003;

// A typical cylindrical NiMH cell: about 67 mAh per gram at 1 J/(g K), and an
// outer surface (so its loss to still air) growing with the volume to the 2/3.
constexpr double kHeatCapacityPerMah = 0.015;
constexpr double kReferenceMah = 2000;
constexpr double kReferenceThermalResistance = 20;

constexpr double kSecondsPerDay = 86'400;

}  // namespace

Cell::Cell(const CellParams& params)
    : params_(params),
      charge_mAh_(std::max(0.0, params.state_of_charge) * params.capacity_mAh),
      temperature_(std::isnan(params.temperature_c) ? 25.0 : params.temperature_c) {
    // A cell made past full is one taken off a charge at C/10 a moment ago: its
    // overcharge still holds the voltage up, and relaxes from there.
    if (params.state_of_charge > 1) polarization_ = polarization_target(0.1 * params.capacity_mAh);
}

void Cell::place_in(double ambient_c) {
    if (std::isnan(params_.temperature_c)) {
        temperature_ = ambient_c;
        params_.temperature_c = ambient_c;  // from now on the cell has one
    }
}

double Cell::heat_capacity_j_per_c() const {
    if (params_.heat_capacity_j_per_c > 0) return params_.heat_capacity_j_per_c;
    return kHeatCapacityPerMah * params_.capacity_mAh;
}

double Cell::thermal_resistance_c_per_w() const {
    if (params_.thermal_resistance_c_per_w > 0) return params_.thermal_resistance_c_per_w;
    return kReferenceThermalResistance *
           std::cbrt(std::pow(kReferenceMah / params_.capacity_mAh, 2));
}

double Cell::equilibrium_voltage() const {
    const double soc = std::min(state_of_charge(), 1.0);
    const double warm = kVoltsPerDegree * (temperature_ - 25.0);
    if (soc <= 0.0) return params_.empty_voltage + warm;
    for (std::size_t i = 1; i < kCurve.size(); ++i) {
        if (soc <= kCurve[i].first) {
            const auto [s0, v0_curve] = kCurve[i - 1];
            const auto [s1, v1_curve] = kCurve[i];
            const double v0 =
                i == 1 ? params_.empty_voltage : std::min(v0_curve, params_.full_voltage);
            const double v1 = i + 1 == kCurve.size() ? params_.full_voltage
                                                     : std::min(v1_curve, params_.full_voltage);
            return v0 + (v1 - v0) * (soc - s0) / (s1 - s0) + warm;
        }
    }
    return params_.full_voltage + warm;
}

double Cell::polarization_target(double milliamps) const {
    const double rate = std::abs(milliamps) / params_.capacity_mAh;
    if (rate == 0) return 0;
    const double electrode = params_.polarization_volts *
                             std::min(1.0, (0.1 + kPolarizationKneeRate) * rate /
                                               (0.1 * (rate + kPolarizationKneeRate))) *
                             std::exp(kPolarizationPerDegree * (temperature_ - 25.0));
    if (milliamps < 0) return -electrode;
    const double over = std::max(0.0, state_of_charge() - 1.0);
    const double reaction = (params_.overcharge_voltage - params_.full_voltage) *
                            (1.0 - std::exp(-over / params_.overcharge_scale)) * rate /
                            (rate + kOverchargeKneeRate);
    return electrode + reaction;
}

void Cell::pass(double milliamps, double seconds, double ambient_c) {
    if (seconds <= 0) return;
    const double cap = params_.capacity_mAh;
    const double mAh = milliamps * seconds / 3600.0;
    double unstored_mAh = 0;
    if (mAh <= 0) {
        charge_mAh_ = std::max(0.0, charge_mAh_ + mAh);
    } else {
        // Below full only part of the charge is stored; the rest of the step, once
        // full is reached, counts whole towards the overcharge.
        const double room = cap - charge_mAh_;
        const double knee = std::min(params_.acceptance_knee, 1.0);
        const double soc = charge_mAh_ / cap;
        double stored = mAh * params_.charge_efficiency;
        if (knee < 1.0 && soc > knee) {
            // Exact over the step: the room left decays as the acceptance falls with it.
            const double rate = params_.charge_efficiency / ((1.0 - knee) * cap);
            stored = room * (1.0 - std::exp(-rate * mAh));
        }
        if (knee < 1.0 && room > 0) {
            charge_mAh_ += std::min(stored, room);
            unstored_mAh = mAh - std::min(stored, room);
        } else if (room <= 0) {
            charge_mAh_ += mAh;
            unstored_mAh = mAh;
        } else if (stored <= room) {
            charge_mAh_ += stored;
            unstored_mAh = mAh - stored;
        } else {
            charge_mAh_ = cap + (mAh - room / params_.charge_efficiency);
            unstored_mAh = mAh - room;
        }
    }
    // The overcharge recombines; the stored charge leaks away, faster when warm.
    if (charge_mAh_ > cap)
        charge_mAh_ = cap + (charge_mAh_ - cap) * std::exp(-seconds / kRecombinationS);
    const double leak = params_.self_discharge_per_day * cap * seconds / kSecondsPerDay *
                        std::exp2((temperature_ - 25.0) / 10.0);
    charge_mAh_ = std::max(0.0, charge_mAh_ - leak);

    const double target = polarization_target(milliamps);
    const double before = polarization_;
    polarization_ = target + (before - target) * std::exp(-seconds / params_.relaxation_s);

    // Heat: the electrical power in less what was stored, i.e. the loss in the
    // internal resistance (the contacts heat the springs, not the cell), the
    // polarisation's, and the whole of every charge not stored.
    const double amps = milliamps / 1000;
    const double mean_polarization = 0.5 * (before + polarization_);
    const double watts = amps * amps * params_.internal_resistance_ohm +
                         std::max(0.0, amps * mean_polarization) +
                         unstored_mAh * 3.6 * std::max(0.0, equilibrium_voltage()) / seconds;
    const double r_th = thermal_resistance_c_per_w();
    const double settled = ambient_c + watts * r_th;
    temperature_ =
        settled + (temperature_ - settled) * std::exp(-seconds / (r_th * heat_capacity_j_per_c()));
}

}  // namespace sim
