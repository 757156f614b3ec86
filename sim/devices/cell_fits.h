// Typical published charge curves of NiMH cells and the cell parameters fitted to
// them. The points are typical values transcribed from the charge-characteristic
// curves of data sheets of an AA (HR6) 2000 mAh and an AAA (HR03) 800 mAh cell:
// terminal voltage and cell temperature against charge put in (per cent of the
// rated capacity), at 0.1C and 1C from empty, in still air at 20 C, and of each
// curve its peak and the drop from the peak to the last point. The model test
// holds the fitted model to every point within kFitVolts and kFitCelsius, its
// drop within kFitDropVolts and its peak within kFitPeakInput; the docs' plot
// (docs/cell-model.md) shows both.
#pragma once

#include <limits>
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
    double peak_input;            // per cent of capacity where the voltage peaks;
                                  // NaN: it levels off with no peak to place
    double drop_volts;            // from the peak to the last point
};

inline constexpr double kFitAmbient = 20;
inline constexpr double kFitVolts = 0.030;
inline constexpr double kFitCelsius = 4.0;
inline constexpr double kFitDropVolts = 0.005;
inline constexpr double kFitPeakInput = 10;

// From a least-squares fit (voltage weighted 10 mV, temperature 1 C, the drop
// 1.6 mV, the peak's place 3 %) with the heat capacity held at 1 J/(g K) of the
// cell's mass, together with the polarisation's temperature coefficient
// (Cell::kPolarizationPerDegree). These cells never pass their capacity (the
// acceptance falls to none at full), so their overcharge voltage plays no part.
inline const CellParams kFittedAa2000{.capacity_mAh = 2000,
                                      .internal_resistance_ohm = 0.042,
                                      .charge_efficiency = 0.932,
                                      .acceptance_knee = 0.80,
                                      .empty_voltage = 1.0,
                                      .full_voltage = 1.353,
                                      .overcharge_voltage = 1.40,
                                      .overcharge_scale = 0.05,
                                      .polarization_volts = 0.113,
                                      .heat_capacity_j_per_c = 30,
                                      .thermal_resistance_c_per_w = 14.0,
                                      .temperature_c = kFitAmbient};
inline const CellParams kFittedAaa800{.capacity_mAh = 800,
                                      .internal_resistance_ohm = 0.128,
                                      .charge_efficiency = 0.924,
                                      .acceptance_knee = 0.80,
                                      .empty_voltage = 1.0,
                                      .full_voltage = 1.351,
                                      .overcharge_voltage = 1.40,
                                      .overcharge_scale = 0.05,
                                      .polarization_volts = 0.114,
                                      .heat_capacity_j_per_c = 12,
                                      .thermal_resistance_c_per_w = 30.6,
                                      .temperature_c = kFitAmbient};

inline const std::vector<PublishedCurve>& published_curves() {
    static const std::vector<PublishedCurve> curves{
        {"AA2000_0_1C",
         kFittedAa2000,
         0.1,
         {10, 30, 50, 70, 90, 100, 110, 130, 150},
         {1.37, 1.40, 1.41, 1.42, 1.44, 1.45, 1.47, 1.48, 1.48},
         {20.5, 20.8, 21.0, 21.3, 22.0, 22.5, 24.0, 26.0, 27.0},
         std::numeric_limits<double>::quiet_NaN(),
         0.0},
        {"AA2000_1C",
         kFittedAa2000,
         1.0,
         {10, 30, 50, 70, 80, 90, 100, 108, 110, 115, 120},
         {1.42, 1.44, 1.45, 1.47, 1.48, 1.50, 1.53, 1.55, 1.55, 1.54, 1.53},
         {22.0, 24.0, 25.0, 27.0, 29.0, 31.0, 36.0, 41.0, 43.0, 46.0, 50.0},
         108,
         0.020},
        {"AAA800_0_1C",
         kFittedAaa800,
         0.1,
         {10, 30, 50, 70, 90, 100, 110, 130, 150},
         {1.37, 1.40, 1.41, 1.42, 1.44, 1.46, 1.47, 1.48, 1.48},
         {20.5, 20.8, 21.0, 21.3, 22.0, 22.3, 23.0, 25.0, 26.0},
         std::numeric_limits<double>::quiet_NaN(),
         0.0},
        {"AAA800_1C",
         kFittedAaa800,
         1.0,
         {10, 30, 50, 70, 80, 90, 100, 107, 110, 115, 120},
         {1.44, 1.46, 1.47, 1.49, 1.50, 1.52, 1.55, 1.57, 1.565, 1.56, 1.55},
         {22.0, 24.0, 25.0, 27.0, 29.0, 31.0, 35.0, 39.0, 41.0, 44.0, 46.0},
         107,
         0.020},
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
