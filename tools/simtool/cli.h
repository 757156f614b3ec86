// The command line of the simulator tools (cellkeeper-sim, cellprobe-sim): the
// same subcommands for every image, told apart by the image's profile.
#pragma once

#include "image.h"

namespace simtool {

// Exit status: 0 success, 1 the run failed (a fault, a wait in vain), 2 bad
// usage or a bad scenario (nothing ran).
int tool_main(int argc, char** argv, const ImageProfile& image);

}  // namespace simtool
