// The bench image as the tools see it.
#pragma once

#include "image.h"

namespace simtool {

ImageProfile cellprobe_profile();

}  // namespace simtool
