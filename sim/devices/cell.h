// A rechargeable NiMH/NiCd cell: its charge, the voltage the charge and the
// current give it, the heat it makes and loses, and its slow self-discharge. The
// bay it sits in decides the current and the air around it.
//
// The voltage at the terminals with no current is the cell's equilibrium voltage
// (from its state of charge, falling with its temperature) plus a polarisation
// that builds under current and relaxes once the current stops. Past full, the
// overcharge reaction adds to the polarisation in proportion to the overcharge
// held (which recombines over hours), so the voltage under a charge current
// climbs towards the overcharge voltage and falls back once the charge ends.
// Heat comes from the current through the internal resistance, from the
// polarisation, and from every part of the charge that is not stored; the cell's
// heat capacity holds it and a thermal resistance loses it to the ambient air.
// A warming cell's equilibrium voltage falls, and so does its electrode
// polarisation (its reactions run faster): at full under a sustained charge, where
// the oxygen cycle turns the whole current into heat, the voltage peaks and then
// drops as the cell warms, by some 15-20 mV at 1C and a few at 0.1C.
#pragma once

#include <cmath>
#include <limits>

namespace sim {

struct CellParams {
    double capacity_mAh = 1800;
    // State of charge when the cell is made: 0 empty, 1 full; above 1 the cell is
    // already being overcharged.
    double state_of_charge = 0;
    double internal_resistance_ohm = 0.060;
    // Between the cell's caps and the bay's springs (dirty or worn contacts).
    double contact_resistance_ohm = 0;
    // Part of the charging current that is stored while the cell is not yet full;
    // past full all of it drives the overcharge reaction.
    double charge_efficiency = 0.9;
    // State of charge from which the part stored falls, linearly to none at full,
    // as the oxygen cycle takes over (the rest heats the cell); 1: it stays at the
    // charge efficiency up to full.
    double acceptance_knee = 1.0;
    // Equilibrium voltage of the empty and of the full cell at 25 C, and the value
    // that sustained overcharge drives the voltage under charge towards. A worn
    // cell that never climbs above the charger's end voltage has an overcharge
    // voltage below it.
    double empty_voltage = 1.00;
    double full_voltage = 1.42;
    double overcharge_voltage = 1.95;
    // Overcharge, as a fraction of the capacity, that takes the voltage 63 % of the
    // way from its full-charge value to the overcharge voltage.
    double overcharge_scale = 0.10;
    // Polarisation at 25 C and a charge or discharge current of C/10 and above
    // (it falls off below C/100, and as the cell warms), and the time it takes
    // to relax to 37 % once the current changes.
    double polarization_volts = 0.015;
    double relaxation_s = 120;
    // Part of the capacity lost per day at 25 C (doubling every 10 C).
    double self_discharge_per_day = 0.01;
    // Thermal: J/K held, and C/W to the ambient air; 0 takes the value of a
    // typical cylindrical cell of this capacity (AA 2000 mAh: 30 J/K, 20 C/W).
    double heat_capacity_j_per_c = 0;
    double thermal_resistance_c_per_w = 0;
    // Temperature when the cell is made; NaN: that of the air it goes into.
    double temperature_c = std::numeric_limits<double>::quiet_NaN();
};

class Cell {
public:
    Cell() : Cell(CellParams{}) {}
    explicit Cell(const CellParams& params);

    const CellParams& params() const { return params_; }
    // Charge held, mAh; above the capacity the excess measures the overcharge.
    double charge_mAh() const { return charge_mAh_; }
    double state_of_charge() const { return charge_mAh_ / params_.capacity_mAh; }
    // What the terminals show with no current flowing: the equilibrium voltage at
    // the cell's temperature plus the polarisation not yet relaxed.
    double open_circuit_voltage() const { return equilibrium_voltage() + polarization_; }
    double equilibrium_voltage() const;
    double polarization_volts() const { return polarization_; }
    // Seen from the bay's terminals: internal plus contact resistance.
    double resistance_ohm() const {
        return params_.internal_resistance_ohm + params_.contact_resistance_ohm;
    }
    double temperature_c() const { return temperature_; }
    double heat_capacity_j_per_c() const;
    double thermal_resistance_c_per_w() const;

    // The cell takes the temperature of the air it is put into, unless made with one.
    void place_in(double ambient_c);
    // A current in mA (positive into the cell) flowing for a time in seconds, in
    // air at ambient_c.
    void pass(double milliamps, double seconds, double ambient_c = 25);

    // Equilibrium voltage change per degree: the cell's voltage falls as it warms.
    static constexpr double kVoltsPerDegree = -0.0005;
    // The electrode polarisation's relative change per degree, as an activation
    // overpotential's: about 1 % less for every degree warmer.
    static constexpr double kPolarizationPerDegree = -0.0105;
    // Open-circuit voltage of a typical cell at full charge.
    static constexpr double kFullVoltage = 1.42;
    // Overcharge recombines at the negative electrode: the excess falls to 37 %
    // in this many seconds.
    static constexpr double kRecombinationS = 24 * 3600.0;

private:
    double polarization_target(double milliamps) const;

    CellParams params_;
    double charge_mAh_;
    double polarization_ = 0;
    double temperature_;
};

}  // namespace sim
