// The command line of the simulator tools (cellkeeper-sim, cellprobe-sim): the
// same subcommands for every image, told apart by the image's profile.
#pragma once

#include "image.h"
#include "scenario.h"

namespace simtool {

// Exit status: 0 success, 1 the run failed (a fault, a wait in vain), 2 bad
// usage or a bad scenario (nothing ran).
int tool_main(int argc, char** argv, const ImageProfile& image);

// The scenario of a live session without one: the board as it comes, no
// cells, no script, no end but the operator's.
Scenario open_ended();

// "1x", "10x", "100", "max" (0: as fast as possible); nullopt when not a speed.
std::optional<double> parse_speed(std::string_view text);

}  // namespace simtool
