#include "screen_png.h"

#include <libpng16/png.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "png.h"

namespace simtool {

std::vector<std::uint8_t> screen_png(const sim::Pcd8544& lcd, int scale) {
    // One image pixel per LCD pixel gives every colour and where it goes; the
    // margin's corner is the glass that also fills the gaps between dots.
    const sim::Image small = sim::render_lcd(lcd, 1);
    std::vector<std::uint8_t> colormap;
    std::vector<std::uint8_t> small_index(static_cast<std::size_t>(small.width * small.height));
    for (std::size_t i = 0; i < small_index.size(); ++i) {
        const std::uint8_t* p = &small.rgb[i * 3];
        std::size_t k = 0;
        while (k < colormap.size() / 3 && std::memcmp(&colormap[k * 3], p, 3) != 0) ++k;
        if (k == colormap.size() / 3) {
            if (k == 256) throw std::runtime_error("screen_png: more colours than a palette holds");
            colormap.insert(colormap.end(), p, p + 3);
        }
        small_index[i] = static_cast<std::uint8_t>(k);
    }
    const std::uint8_t glass = small_index[0];
    // As render_lcd: a gap of one image pixel between dots once they are large enough.
    const int dot = scale >= 4 ? scale - 1 : scale;
    const int width = small.width * scale;
    const int height = small.height * scale;
    std::vector<std::uint8_t> index(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), glass);
    for (int sy = 0; sy < small.height; ++sy) {
        std::uint8_t* row = &index[static_cast<std::size_t>(sy * scale) * static_cast<std::size_t>(width)];
        for (int sx = 0; sx < small.width; ++sx) {
            const std::uint8_t c = small_index[static_cast<std::size_t>(sy * small.width + sx)];
            if (c == glass) continue;
            std::memset(row + sx * scale, c, static_cast<std::size_t>(dot));
        }
        for (int dy = 1; dy < dot; ++dy) std::memcpy(row + dy * width, row, static_cast<std::size_t>(width));
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(width);
    png.height = static_cast<png_uint_32>(height);
    png.format = PNG_FORMAT_RGB_COLORMAP;
    png.colormap_entries = static_cast<png_uint_32>(colormap.size() / 3);
    png.flags = PNG_IMAGE_FLAG_FAST;
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
    std::vector<std::uint8_t> out(size);
    if (png_image_write_to_memory(&png, out.data(), &size, 0, index.data(), 0, colormap.data()) == 0) {
        const std::string why = png.message;
        png_image_free(&png);
        throw std::runtime_error("PNG encoding failed: " + why);
    }
    png_image_free(&png);
    out.resize(size);
    return out;
}

}  // namespace simtool
