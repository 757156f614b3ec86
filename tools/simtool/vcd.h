// Value Change Dump of a run, as GTKWave and PulseView open it: every pin that
// changed level (from the board's pin record), the serial line rebuilt bit by bit
// from the bytes USART1 sent, or the PWM compare values and duties.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "board.h"

namespace simtool {

// pins.vcd holds the one-bit lines (pins and the serial line), which every VCD
// reader takes, sigrok's included; pwm.vcd the compare values (16-bit vectors)
// and duties (reals), which GTKWave shows and sigrok 0.5 stops at.
struct VcdOptions {
    std::string top = "board";
    bool pins = true;         // every pin the image drives
    bool serial_line = true;  // PA9 from the bytes USART1 sent
    bool pwm = false;         // TIM2/TIM3 compare values and duties
};

// A pin's level as a VCD value character.
char level_char(sim::Level level);

void write_vcd(std::ostream& out, sim::Board& board, const VcdOptions& options = {});

// The VCD time of a board time: nanoseconds, rounded.
long long vcd_time(sim::Duration t);

}  // namespace simtool
