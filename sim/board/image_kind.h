// Which core runs an image file, told by its contents (the ELF header), never by
// its name: an ARM executable runs on the emulated Cortex-M3, a shared object
// for this host on the host core.
#pragma once

#include <string>

namespace sim {

enum class ImageKind { Arm, Host };

// Throws std::runtime_error for a file that is neither (naming what it is).
ImageKind image_kind(const std::string& path);

}  // namespace sim
