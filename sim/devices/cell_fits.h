// Typical published charge curves of NiMH cells and the cell parameters fitted to
// them. The points are typical values transcribed from the charge-characteristic
// curves of data sheets of an AA (HR6) 2000 mAh and an AAA (HR03) 800 mAh cell:
// terminal voltage and cell temperature against charge put in (per cent of the
// rated capacity), at 0.1C and 1C from empty, in still air at 20 C. The model test
// holds the fitted model to every point within kFitVolts and kFitCelsius; the
// docs' plot (docs/cell-model.md) shows both.
#pragma once

#include <vector>

#include "cell.h"

namespace sim {

struct PublishedCurve {
    const char* name;
    CellParams cell;
    double rate;                  // in C
    std::vector<double> inputs;   // charge put in, per cent of capacity
    std::vector<double> volts;    // at the terminals, under the charge current
    std::vector<double> celsius;  // at the cell's surface
};

inline constexpr double kFitAmbient = 20;
inline constexpr double kFitVolts = 0.030;
inline constexpr double kFitCelsius = 4.0;

// From a least-squares fit (voltage weighted 10 mV, temperature 1 C) with the
// heat capacity held at 1 J/(g K) of the cell's mass.
inline const CellParams kFittedAa2000{.capacity_mAh = 2000,
                                      .internal_resistance_ohm = 0.034,
                                      .charge_efficiency = 0.944,
                                      .acceptance_knee = 0.76,
                                      .empty_voltage = 1.0,
                                      .full_voltage = 1.346,
                                      .overcharge_voltage = 1.40,
                                      .overcharge_scale = 0.05,
                                      .polarization_volts = 0.122,
                                      .heat_capacity_j_per_c = 30,
                                      .thermal_resistance_c_per_w = 13.0,
                                      .temperature_c = kFitAmbient};
inline const CellParams kFittedAaa800{.capacity_mAh = 800,
                                      .internal_resistance_ohm = 0.106,
                                      .charge_efficiency = 0.940,
                                      .acceptance_knee = 0.72,
                                      .empty_voltage = 1.0,
                                      .full_voltage = 1.346,
                                      .overcharge_voltage = 1.40,
                                      .overcharge_scale = 0.05,
                                      .polarization_volts = 0.125,
                                      .heat_capacity_j_per_c = 12,
                                      .thermal_resistance_c_per_w = 28.3,
                                      .temperature_c = kFitAmbient};

inline const std::vector<PublishedCurve>& published_curves() {
    static const std::vector<PublishedCurve> curves{
        {"AA2000_0_1C",
         kFittedAa2000,
         0.1,
         {10, 30, 50, 70, 90, 100, 110, 130, 150},
         {1.37, 1.40, 1.41, 1.42, 1.44, 1.45, 1.47, 1.48, 1.48},
         {20.5, 20.8, 21.0, 21.3, 22.0, 22.5, 24.0, 26.0, 27.0}},
        {"AA2000_1C",
         kFittedAa2000,
         1.0,
         {10, 30, 50, 70, 80, 90, 100, 108, 110, 115, 120},
         {1.42, 1.44, 1.45, 1.47, 1.48, 1.50, 1.53, 1.55, 1.55, 1.54, 1.53},
         {22.0, 24.0, 25.0, 27.0, 29.0, 31.0, 36.0, 41.0, 43.0, 46.0, 50.0}},
        {"AAA800_0_1C",
         kFittedAaa800,
         0.1,
         {10, 30, 50, 70, 90, 100, 110, 130, 150},
         {1.37, 1.40, 1.41, 1.42, 1.44, 1.46, 1.47, 1.48, 1.48},
         {20.5, 20.8, 21.0, 21.3, 22.0, 22.3, 23.0, 25.0, 26.0}},
        {"AAA800_1C",
         kFittedAaa800,
         1.0,
         {10, 30, 50, 70, 80, 90, 100, 107, 110, 115, 120},
         {1.44, 1.46, 1.47, 1.49, 1.50, 1.52, 1.55, 1.57, 1.565, 1.56, 1.55},
         {22.0, 24.0, 25.0, 27.0, 29.0, 31.0, 35.0, 39.0, 41.0, 44.0, 46.0}},
    };
    return curves;
}

// A constant current into the cell in still air, in one-second steps: the
// terminal voltage and the temperature once each input point is reached.
struct CurvePoint {
    double volts, celsius;
};
inline std::vector<CurvePoint> charge_curve(Cell& cell, double milliamps,
                                            const std::vector<double>& inputs, double ambient_c) {
    std::vector<CurvePoint> out;
    double put_in = 0;
    for (const double percent : inputs) {
        while (put_in * 100 / cell.params().capacity_mAh < percent) {
            cell.pass(milliamps, 1, ambient_c);
            put_in += milliamps / 3600;
        }
        out.push_back({cell.open_circuit_voltage() + milliamps / 1000 * cell.resistance_ohm(),
                       cell.temperature_c()});
    }
    return out;
}

}  // namespace sim
