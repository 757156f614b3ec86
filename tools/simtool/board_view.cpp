/*
 * Turns bay numbers and pin names into the simulated board's own devices and reads or sets them in
 * volts, milliamps and duty. A bay number goes through the netlist's wiring to a timer channel,
 * and a pin name to an analogue input; both lookups throw on a value they don't know, before a
 * device is touched. No state is kept here: the board passed in holds it all, and results are
 * handed back as plain copies.
 */
#include "board_view.h"

#include <stdexcept>

#include "analog.h"
#include "bay.h"
#include "netlist.h"
#include "rig.h"
#include "timer.h"

namespace simtool {

namespace {

sim::AnalogInput input_of_pin(std::string_view pin) {
    if (const auto input = sim::netlist::input_named(pin)) return *input;
    throw std::invalid_argument("not an analogue input: " + std::string(pin));
}

// The cast turns a negative bay into a huge index, so at() throws std::out_of_range for -1 just as
// it does for a bay past the end.
const sim::netlist::BayWiring& wiring(int bay) {
    return sim::netlist::kBays.at(static_cast<std::size_t>(bay));
}

}  // namespace

BayReading read_bay(sim::Board& board, int bay) {
    BayReading r;
    const sim::netlist::PwmOutput& charge = wiring(bay).charge;
    const sim::netlist::PwmOutput& discharge = wiring(bay).discharge;
    r.charge_compare = board.pwm_timer(charge.timer).compare(charge.channel);
    r.discharge_compare = board.pwm_timer(discharge.timer).compare(discharge.channel);
    r.charge_duty = board.pwm_timer(charge.timer).duty(charge.channel);
    r.discharge_duty = board.pwm_timer(discharge.timer).duty(discharge.channel);
    sim::Bay& b = board.bay(bay);
    r.occupied = b.occupied();
    r.volts = b.terminal_volts();
    r.milliamps = b.current_mA();
    // An empty bay has no cell to ask, so both mAh fields keep their default 0. Check occupied
    // before dividing by capacity_mAh.
    if (const sim::Cell* cell = b.cell()) {
        r.charge_mAh = cell->charge_mAh();
        r.capacity_mAh = cell->params().capacity_mAh;
    }
    return r;
}

bool bay_occupied(sim::Board& board, int bay) { return board.bay(bay).occupied(); }

void insert_cell(sim::Board& board, int bay, const sim::CellParams& cell) {
    board.bay(bay).insert(sim::Cell(cell));
}

void remove_cell(sim::Board& board, int bay) { board.bay(bay).remove(); }

void set_input_voltage(sim::Board& board, std::string_view pin, double volts) {
    board.hold_input(input_of_pin(pin), volts);
}

void release_input(sim::Board& board, std::string_view pin) {
    board.release_input(input_of_pin(pin));
}

LedReading read_led(sim::Board& board, int bay) {
    const rig::Led led = rig::led_of(board, bay);
    return {led.red, led.green};
}

bool backlight_on(sim::Board& board) {
    return board.level(sim::netlist::kLcd.backlight) == sim::Level::High;
}

void release_input_voltage(sim::Board& board, std::string_view pin, double idle_volts) {
    // The name is resolved first, so an unknown pin throws with the board unchanged. For a bay
    // input idle_volts is ignored.
    const sim::AnalogInput input = input_of_pin(pin);
    board.release_input(input);
    // The chip's own sensors have no bay to drive them: they go back to what
    // they read at power-on.
    if (input == sim::AnalogInput::ChipTemp || input == sim::AnalogInput::Vrefint)
        board.analog().set_voltage(input, idle_volts);
}

double power_on_volts(sim::Board& board, std::string_view pin) {
    // Asks for the voltage at time zero, whatever time the board has reached. This is the kind of
    // value release_input_voltage takes as idle_volts for a chip sensor.
    return board.analog().voltage(input_of_pin(pin), sim::Duration{0});
}

namespace {

// Does not carry the seed over: set_noise passes it on separately, while set_input_noise leaves
// the one in use alone.
sim::AnalogNoise noise_of(const NoiseSetup& noise) {
    sim::AnalogNoise n;
    n.sigma_volts = noise.sigma_volts;
    n.spike_every = noise.spike_every;
    n.dropout_every = noise.dropout_every;
    return n;
}

}  // namespace

void set_input_noise(sim::Board& board, std::string_view pin, const NoiseSetup& noise) {
    if (pin.empty()) {
        board.analog().set_noise(noise_of(noise));
    } else {
        board.analog().set_noise(input_of_pin(pin), noise_of(noise));
    }
}

void set_noise(sim::Board& board, const NoiseSetup& noise) {
    board.analog().set_seed(noise.seed);
    board.analog().set_noise(noise_of(noise));
}

std::vector<DutyChange> pwm_history(sim::Board& board, bool charge, int bay) {
    const sim::netlist::PwmOutput& output = charge ? wiring(bay).charge : wiring(bay).discharge;
    const sim::Timer& timer = board.pwm_timer(output.timer);
    const int channel = output.channel;
    std::vector<DutyChange> out;
    // Copies the timer's entries, so the caller's list stays valid and unchanged while the run
    // goes on adding to the history.
    for (const auto& e : timer.duty_history(channel)) out.push_back({e.time, e.compare, e.duty});
    return out;
}

}  // namespace simtool
