// Pictures of the LCD: the 84 x 48 display scaled up in LCD-like colours, and
// PNG encoding (libpng).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "pcd8544.h"

namespace sim {

struct Rgb {
    std::uint8_t r, g, b;
};

// A backlit reflective panel: pale yellow-green glass, a faint grid of unlit
// pixels, dark blue-grey lit ones.
inline constexpr Rgb kLcdGlass{0xB6, 0xC9, 0x8F};
inline constexpr Rgb kLcdUnlit{0xAC, 0xC0, 0x86};
inline constexpr Rgb kLcdLit{0x22, 0x2C, 0x33};
inline constexpr int kLcdMarginPixels = 3;  // in LCD pixels, around the 84 x 48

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
