// The charger in a terminal: the LCD at its 84 x 48 pixels in Unicode half
// blocks, both LEDs in colour, the bays, the serial log scrolling below and a
// status line, true to virtual time at a chosen speed. The panel keys work the
// keypad; more keys insert and remove cells and change the speed.
#pragma once

#include <functional>
#include <string>

#include "runner.h"

namespace simtool {

class SerialPty;

struct LiveOptions {
    double speed = 1;  // 0: as fast as possible
    const SerialPty* pty = nullptr;
    // Filled in by the live view while it runs: draws the board now with a state
    // word in the status line (the debugger's "halted").
    std::function<void(const std::string&)>* show_state = nullptr;
};

// Runs until the operator quits or the scenario ends and the operator quits;
// returns the exit status.
int run_live(Runner& runner, const LiveOptions& options);

// The frame the live view draws, as text with ANSI colours, for a terminal of
// the given size; public so the layout can be checked without a terminal.
std::string live_frame(Runner& runner, int columns, int rows, const std::string& status);

}  // namespace simtool
