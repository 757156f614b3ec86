// A rechargeable NiMH/NiCd cell: its charge, the open-circuit voltage that the
// charge gives it, and its resistance. The bay it sits in decides the current.
#pragma once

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
    // Open-circuit voltage of the empty cell, and the value that sustained
    // overcharge drives it towards. A worn cell that never climbs above the
    // charger's end voltage has an overcharge voltage below it.
    double empty_voltage = 1.00;
    double overcharge_voltage = 1.95;
    // Overcharge, as a fraction of the capacity, that takes the voltage 63 % of the
    // way from its full-charge value to the overcharge voltage.
    double overcharge_scale = 0.10;
    double temperature_c = 25;
};

class Cell {
public:
    Cell() : Cell(CellParams{}) {}
    explicit Cell(const CellParams& params);

    const CellParams& params() const { return params_; }
    // Charge held, mAh; above the capacity the excess measures the overcharge.
    double charge_mAh() const { return charge_mAh_; }
    double state_of_charge() const { return charge_mAh_ / params_.capacity_mAh; }
    double open_circuit_voltage() const;
    // Seen from the bay's terminals: internal plus contact resistance.
    double resistance_ohm() const {
        return params_.internal_resistance_ohm + params_.contact_resistance_ohm;
    }
    double temperature_c() const { return params_.temperature_c; }

    // A current in mA (positive into the cell) flowing for a time in seconds.
    void pass(double milliamps, double seconds);

    // Open-circuit voltage of a typical cell at full charge.
    static constexpr double kFullVoltage = 1.42;

private:
    CellParams params_;
    double charge_mAh_;
};

}  // namespace sim
