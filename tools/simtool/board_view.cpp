#include "board_view.h"

#include <stdexcept>

namespace simtool {

BayReading read_bay(sim::Board&, int) { return {}; }

void insert_cell(sim::Board&, int, const sim::CellParams&) {
    throw std::runtime_error("this board has no bay model yet");
}

void remove_cell(sim::Board&, int) { throw std::runtime_error("this board has no bay model yet"); }

bool bay_occupied(sim::Board&, int) { return false; }

void set_input_voltage(sim::Board&, std::string_view, double) {
    throw std::runtime_error("this board has no analogue front end yet");
}

void set_noise(sim::Board&, const NoiseSetup&) {}

std::vector<DutyChange> pwm_history(sim::Board&, bool, int) { return {}; }

}  // namespace simtool
