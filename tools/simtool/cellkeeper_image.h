// The charger image as the tools see it.
#pragma once

#include "image.h"

namespace simtool {

ImageProfile cellkeeper_profile();

}  // namespace simtool
