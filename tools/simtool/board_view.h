// The tools' view of the board's devices in physical units: what a bay holds and
// carries, what its outputs drive, and the inputs a scenario sets. Everything the
// tools read or change on the board beyond the serial port and the pins goes
// through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board.h"
#include "cell.h"
#include "scenario.h"

namespace simtool {

struct BayReading {
    bool occupied = false;
    double volts = 0;       // at the bay's terminals
    double milliamps = 0;   // into the cell, negative while discharging
    double charge_mAh = 0;  // held by the cell
    double capacity_mAh = 0;
    unsigned charge_compare = 0;     // TIM2 CCR1 / CCR2 in effect
    unsigned discharge_compare = 0;  // TIM3 CCR1 / CCR2 in effect
    double charge_duty = 0;          // 0..1
    double discharge_duty = 0;
};

BayReading read_bay(sim::Board& board, int bay);
void insert_cell(sim::Board& board, int bay, const sim::CellParams& cell);
void remove_cell(sim::Board& board, int bay);
bool bay_occupied(sim::Board& board, int bay);
// An analogue input held at a voltage from now on ("PA2" ... "PB1", "TEMP", "VREFINT").
void set_input_voltage(sim::Board& board, std::string_view pin, double volts);
// The input computed from the board's state again (a scenario's hold undone).
void release_input(sim::Board& board, std::string_view pin);
// Lets it go again: a bay input back to its bay, a chip sensor to `idle_volts`.
void release_input_voltage(sim::Board& board, std::string_view pin, double idle_volts);
// What an input reads before anything drives it.
double power_on_volts(sim::Board& board, std::string_view pin);
void set_noise(sim::Board& board, const NoiseSetup& noise);
// Noise from now on, on one input or ("") on every input; the seed stays.
void set_input_noise(sim::Board& board, std::string_view pin, const NoiseSetup& noise);

// A bay's two-colour LED: each element is lit while its pin is low.
struct LedReading {
    bool red = false;
    bool green = false;
};
LedReading read_led(sim::Board& board, int bay);
// The LCD's backlight (PB9 high).
bool backlight_on(sim::Board& board);

// Every change of a PWM output's compare value, from reset on.
struct DutyChange {
    sim::Duration time;
    unsigned compare;
    double duty;  // 0..1
};
std::vector<DutyChange> pwm_history(sim::Board& board, bool charge, int bay);

}  // namespace simtool
