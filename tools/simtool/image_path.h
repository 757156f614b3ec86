// Which image a tool runs. Its own host image is the shared object beside the
// executable (an installed tool) or, failing that, the one of the build it came
// from; `--image PATH` picks either kind instead, told apart by its contents: a
// host image becomes the host core's image, an ARM ELF runs on the ARM core.
#pragma once

#include <string>

namespace simtool {

// Names the process's host image for `image_name` (cellkeeper, cellprobe). With
// `option` naming a host image, that one is it, and `option` is emptied: what is
// left in it is an ARM image or nothing. Throws for a file that is neither.
void choose_image(const std::string& image_name, std::string& option);

}  // namespace simtool
