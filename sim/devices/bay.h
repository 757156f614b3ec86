// One bay of the charger: the PWM-driven charge stage, the discharge load, the
// cell in the springs (if any) and the sense circuits that the ADC inputs see.
//
// The stages are averaged over the 72 kHz PWM period: the charge stage is a
// buck-like source of duty x supply behind its series resistance, with a diode
// that lets no current flow back; the discharge stage is a load resistor switched
// at the discharge duty. The bay's state changes at duty changes, inserts and
// removals, and in between in steps no longer than the cell needs for its voltage
// and temperature to stay smooth (at most a second, also while no current flows,
// for the cell relaxes and cools): hours of charge cost a few thousand steps,
// never a step per PWM period. After each change the bay tells its listener, which
// puts the new sense voltages on the ADC inputs; in between they are constant.
#pragma once

#include <functional>
#include <optional>

#include "cell.h"
#include "virtual_time.h"

namespace sim {

struct BayParams {
    // Charge stage: 400 counts lift an empty bay to 2.0 V, so the insertion test
    // reads it above the 1850 mV presence threshold; 180 mA into a 1.3 V cell takes
    // about 330 counts, 720 mA about 600.
    double charge_supply_volts = 5.0;
    double charge_series_ohm = 2.0;
    // Discharge stage: 181 mA out of a 1.2 V cell at about 300 counts.
    double discharge_load_ohm = 2.0;
    // What holds the terminals of an empty bay down.
    double terminal_pulldown_ohm = 10'000;
    // Current sense: output at zero current and gain, positive while charging.
    double current_zero_volts = 1.698;
    double sense_volts_per_mA = 0.00066;
    // Voltage sense: pin = terminal voltage + offset.
    double voltage_offset_volts = 0.012;
    // The air around the bay, which its cells warm from and cool to. The
    // temperature sensor lies against the cell (the empty bay's against the air):
    // an NTC of 10 kOhm at 25 C (B 3950) from the pin to ground, 10 kOhm from the
    // pin to 3.3 V, so 1.65 V at 25 C, 2.54 V at 0 C, 0.87 V at 50 C.
    double ambient_c = 25;
};

// The two bays as the board has them: their sense zero points and offsets differ.
BayParams bay0_params();
BayParams bay1_params();

class Bay {
public:
    // now gives the virtual time of inserts and removals.
    Bay(const BayParams& params, std::function<Duration()> now);

    const BayParams& params() const { return params_; }
    // The air around the bay from now on; a cell put in takes its temperature.
    void set_ambient_c(double celsius);

    // Cells go in and come out at the present virtual time.
    void insert(const Cell& cell);
    std::optional<Cell> remove();
    bool occupied() const { return cell_.has_value(); }
    // The cell in the bay as of the present time.
    const Cell* cell();

    // Duty (0..1) of each stage from time t on (t is the present or later).
    void set_charge_duty(double duty, Duration t);
    void set_discharge_duty(double duty, Duration t);
    double charge_duty() const { return charge_duty_; }
    double discharge_duty() const { return discharge_duty_; }

    // Brings the cell's charge up to time t if a step has fallen due; the board
    // calls it at every SysTick tick, which costs a comparison.
    void update(Duration t) {
        if (t - integrated_to_ >= step_) advance_to(t);
    }

    // What flows and what the terminals show, as of the last change or step.
    double current_mA() const { return milliamps_; }  // into the cell; negative while discharging
    double terminal_volts() const { return volts_; }
    // The three analogue inputs of the bay, in volts at the pin.
    double current_sense_volts() const {
        return params_.current_zero_volts + params_.sense_volts_per_mA * milliamps_;
    }
    double voltage_sense_volts() const { return volts_ + params_.voltage_offset_volts; }
    double temperature_sense_volts() const;

    // Charge put into (positive) or taken out of the cells so far, mAh.
    double charge_passed_mAh() const { return charge_passed_mAh_; }

    // Called after every change of the bay's state.
    void set_listener(std::function<void()> listener) { listener_ = std::move(listener); }

private:
    void advance_to(Duration t);
    void changed();

    BayParams params_;
    std::function<Duration()> now_;
    std::function<void()> listener_;
    std::optional<Cell> cell_;
    double charge_duty_ = 0;
    double discharge_duty_ = 0;
    double volts_ = 0;
    double milliamps_ = 0;
    double charge_passed_mAh_ = 0;
    Duration integrated_to_{0};
    Duration step_;  // the next integration step
};

}  // namespace sim
