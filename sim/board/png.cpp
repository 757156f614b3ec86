/*
 * Paints the display into a packed RGB buffer and turns such a buffer into PNG bytes with libpng's
 * simplified API. The encoding happens wholly in memory, and the file is opened only afterwards,
 * so a picture that fails to encode leaves an existing file untouched.
 */
#include "png.h"

// Through its versioned folder: a plain <png.h> would find this library's own png.h.
#include <libpng16/png.h>

#include <fstream>
#include <stdexcept>

namespace sim {

namespace {
constexpr Rgb kGlass = kLcdGlass;
constexpr Rgb kUnlit = kLcdUnlit;
constexpr Rgb kLit = kLcdLit;
constexpr int kMarginPixels = kLcdMarginPixels;
}  // namespace

Image render_lcd(const Pcd8544& lcd, int scale) {
    if (scale < 1) throw std::invalid_argument("render_lcd: scale must be at least 1");
    Image image;
    // At scale 6 this is (84 + 2 * 3) * 6 = 540 wide and (48 + 2 * 3) * 6 = 324 high.
    image.width = (Pcd8544::kWidth + 2 * kMarginPixels) * scale;
    image.height = (Pcd8544::kHeight + 2 * kMarginPixels) * scale;
    image.rgb.resize(static_cast<std::size_t>(image.width * image.height * 3));
    const auto put = [&](int x, int y, Rgb c) {
        auto* p = &image.rgb[static_cast<std::size_t>((y * image.width + x) * 3)];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    };
    // The margin and the gaps between dots are not painted again below, so they get their colour
    // here.
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) put(x, y, kGlass);
    // A gap of one image pixel between LCD pixels once they are large enough.
    const int dot = scale >= 4 ? scale - 1 : scale;
    for (int py = 0; py < Pcd8544::kHeight; ++py) {
        for (int px = 0; px < Pcd8544::kWidth; ++px) {
            const Rgb c = lcd.lit(px, py) ? kLit : kUnlit;
            // At scale 6 the first LCD pixel starts at 18 and fills 18 to 22; 23 stays glass and
            // the next starts at 24.
            const int x0 = (px + kMarginPixels) * scale;
            const int y0 = (py + kMarginPixels) * scale;
            for (int dy = 0; dy < dot; ++dy)
                for (int dx = 0; dx < dot; ++dx) put(x0 + dx, y0 + dy, c);
        }
    }
    return image;
}

std::vector<std::uint8_t> encode_png(const Image& image) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    // Three bytes a pixel, as Image holds them; the row stride of 0 in the calls below means rows
    // without padding.
    png.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // The first call sizes the output, the second fills it.
    if (png_image_write_to_memory(&png, nullptr, &size, 0, image.rgb.data(), 0, nullptr) == 0)
        throw std::runtime_error(std::string("PNG encoding failed: ") + png.message);
    std::vector<std::uint8_t> out(size);
    if (png_image_write_to_memory(&png, out.data(), &size, 0, image.rgb.data(), 0, nullptr) == 0)
        throw std::runtime_error(std::string("PNG encoding failed: ") + png.message);
    // The second call sets size to the bytes it really wrote.
    out.resize(size);
    png_image_free(&png);
    return out;
}

void write_png(const std::filesystem::path& path, const Image& image) {
    const auto bytes = encode_png(image);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open or write leaves the stream in a failed state, so this one test covers both.
    // Without the flush, an error on buffered bytes would surface only in the destructor, which
    // reports nothing.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace sim
