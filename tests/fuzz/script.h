// A decoded fuzz input as a scenario of the simulator's own vocabulary: the same
// events a TOML scenario holds (keys, cells, inputs, noise, waits on time and
// on keypad scans), run by the same runner. Each step of the byte format
// becomes the events that do what it says, in order, each after the one before.
#pragma once

#include "scenario.h"
#include "simtool/scenario.h"

namespace fuzz {

// The longest a tap of a `goto` waits for each of its scans before the script
// gives up; nine times as long on the internal oscillator.
inline constexpr sim::Duration kScanBound = std::chrono::seconds(12);

simtool::Scenario script(const Scenario& scenario);

}  // namespace fuzz
