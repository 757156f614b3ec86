#include "screen_png.h"

#include <libpng16/png.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "png.h"

namespace simtool {

namespace {

// libpng reports errors by longjmp: nothing here lives in this frame but what
// libpng itself owns.
std::vector<std::uint8_t> encode_palette(int width, int height, int depth,
                                         const std::vector<png_color>& palette,
                                         const std::vector<std::uint8_t>& packed,
                                         std::size_t stride) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        throw std::runtime_error("PNG encoding failed: out of memory");
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("PNG encoding failed");
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t length) {
            auto* o = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + length);
        },
        nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                 depth, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, 1);
    // Runs of one colour are all these pictures hold.
    png_set_compression_strategy(png, Z_RLE);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, &packed[static_cast<std::size_t>(y) * stride]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

std::vector<std::uint8_t> screen_png(const sim::Pcd8544& lcd, int scale) {
    // One image pixel per LCD pixel, as render_lcd(lcd, 1) lays them out (a
    // margin of glass around the 84 x 48), but as palette indices straight away:
    // the colours are numbered in the order a raster scan first meets them.
    const int small_width = sim::Pcd8544::kWidth + 2 * sim::kLcdMarginPixels;
    const int small_height = sim::Pcd8544::kHeight + 2 * sim::kLcdMarginPixels;
    std::vector<std::uint8_t> colormap{sim::kLcdGlass.r, sim::kLcdGlass.g, sim::kLcdGlass.b};
    std::vector<std::uint8_t> small_index(static_cast<std::size_t>(small_width * small_height), 0);
    int lit_index = -1, unlit_index = -1;
    for (int py = 0; py < sim::Pcd8544::kHeight; ++py) {
        for (int px = 0; px < sim::Pcd8544::kWidth; ++px) {
            const bool on = lcd.lit(px, py);
            int& index = on ? lit_index : unlit_index;
            if (index < 0) {
                const sim::Rgb c = on ? sim::kLcdLit : sim::kLcdUnlit;
                index = static_cast<int>(colormap.size() / 3);
                colormap.insert(colormap.end(), {c.r, c.g, c.b});
            }
            small_index[static_cast<std::size_t>((py + sim::kLcdMarginPixels) * small_width + px +
                                                 sim::kLcdMarginPixels)] =
                static_cast<std::uint8_t>(index);
        }
    }
    struct {
        int width, height;
    } small{small_width, small_height};
    const std::uint8_t glass = small_index[0];
    // As render_lcd: a gap of one image pixel between dots once they are large enough.
    const int dot = scale >= 4 ? scale - 1 : scale;
    const int width = small.width * scale;
    const int height = small.height * scale;
    // Two bits a pixel hold the LCD's three colours; eight would be needed past 16.
    const int depth = colormap.size() / 3 <= 4 ? 2 : colormap.size() / 3 <= 16 ? 4 : 8;
    const int per_byte = 8 / depth;
    const std::size_t stride = static_cast<std::size_t>((width + per_byte - 1) / per_byte);
    std::vector<std::uint8_t> packed(stride * static_cast<std::size_t>(height));
    // Each row of LCD dots becomes one packed image row, copied for the dot's
    // height; the gap rows below are glass.
    std::vector<std::uint8_t> gap_row(stride);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width));
    const auto pack = [&](std::uint8_t* row) {
        for (int x = 0; x < width; ++x) {
            const int shift = 8 - depth * (x % per_byte + 1);
            row[x / per_byte] = static_cast<std::uint8_t>(
                row[x / per_byte] | pixels[static_cast<std::size_t>(x)] << shift);
        }
    };
    std::fill(pixels.begin(), pixels.end(), glass);
    pack(gap_row.data());
    for (int sy = 0; sy < small.height; ++sy) {
        std::uint8_t* row = &packed[static_cast<std::size_t>(sy * scale) * stride];
        const std::uint8_t* dots = &small_index[static_cast<std::size_t>(sy * small.width)];
        for (int sx = 0; sx < small.width; ++sx) {
            std::memset(&pixels[static_cast<std::size_t>(sx * scale)], dots[sx],
                        static_cast<std::size_t>(dot));
        }
        pack(row);
        for (int dy = 1; dy < scale; ++dy) {
            std::memcpy(row + static_cast<std::size_t>(dy) * stride,
                        dy < dot ? row : gap_row.data(), stride);
        }
    }
    std::vector<png_color> palette;
    for (std::size_t k = 0; k < colormap.size() / 3; ++k)
        palette.push_back({colormap[k * 3], colormap[k * 3 + 1], colormap[k * 3 + 2]});
    return encode_palette(width, height, depth, palette, packed, stride);
}

}  // namespace simtool

namespace simtool {

const std::vector<std::uint8_t>& ScreenPngCache::png(const sim::Pcd8544& lcd, int scale) {
    // What decides the picture: display memory, display mode and power, and the scale.
    std::string key(reinterpret_cast<const char*>(lcd.memory().data()), lcd.memory().size());
    key.push_back(static_cast<char>(lcd.mode()));
    key.push_back(lcd.power_down() ? 1 : 0);
    key.push_back(lcd.in_reset() ? 1 : 0);
    key.push_back(static_cast<char>(scale));
    if (auto it = pictures_.find(key); it != pictures_.end()) return it->second;
    if (pictures_.size() >= kLimit) pictures_.clear();
    return pictures_.emplace(std::move(key), screen_png(lcd, scale)).first->second;
}

}  // namespace simtool
