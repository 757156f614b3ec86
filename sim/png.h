// Pictures of the LCD: the 84 x 48 display scaled up in LCD-like colours, and
// PNG encoding (libpng).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "pcd8544.h"

namespace sim {

// 8-bit RGB, row by row, top row first.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

// What the glass shows (display mode and power-down included), each pixel a
// square of `scale` x `scale` with a hairline gap, in a margin of glass.
Image render_lcd(const Pcd8544& lcd, int scale = 6);

std::vector<std::uint8_t> encode_png(const Image& image);
// Throws std::runtime_error when the file cannot be written.
void write_png(const std::filesystem::path& path, const Image& image);

}  // namespace sim
