#include "screen.h"

#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ZIKU.h"

namespace sim {

namespace {

constexpr int kLatinBytes = 12;
constexpr int kHanziBytes = 24;

using LatinCell = std::array<std::uint8_t, kLatinBytes>;
using HanziCell = std::array<std::uint8_t, kHanziBytes>;

struct HanziGlyph {
    HanziCell bits;
    std::string utf8;
};

// The firmware's glyphs, as the driver sends them: the Latin font by code, the
// Hanzi with their characters decoded from the GB2312 index.
struct Glyphs {
    std::array<LatinCell, 128> latin{};
    std::vector<HanziGlyph> hanzi;

    Glyphs() {
        for (int code = 0; code < 128; ++code)
            std::memcpy(latin[code].data(), ascii[code], kLatinBytes);
        iconv_t cd = iconv_open("UTF-8", "GB2312");
        const HanziCell blank{};
        // Entry 0 (two spaces) and the closing entry 55 are blank: a blank cell
        // reads as two Latin spaces.
        for (int n = 1; n + 1 < 56; ++n) {
            HanziCell bits;
            std::memcpy(bits.data(), Hzk[n], kHanziBytes);
            if (bits == blank) continue;
            char in[2] = {static_cast<char>(HzkIndex[2 * n]),
                          static_cast<char>(HzkIndex[2 * n + 1])};
            char out[8] = {};
            char* inp = in;
            char* outp = out;
            std::size_t inleft = sizeof in, outleft = sizeof out;
            std::string utf8 = "?";
            if (cd != reinterpret_cast<iconv_t>(-1)) {
                iconv(cd, nullptr, nullptr, nullptr, nullptr);
                if (iconv(cd, &inp, &inleft, &outp, &outleft) != static_cast<std::size_t>(-1))
                    utf8.assign(out, sizeof out - outleft);
            }
            hanzi.push_back({bits, utf8});
        }
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
};

const Glyphs& glyphs() {
    static const Glyphs table;
    return table;
}

// A cell's bytes in the font layout: the upper bank's columns, then the lower's.
template <std::size_t N>
std::array<std::uint8_t, N> cell_bytes(const Pcd8544& lcd, int column, int line) {
    constexpr int width = static_cast<int>(N / 2);
    std::array<std::uint8_t, N> bytes{};
    for (int i = 0; i < width; ++i) {
        bytes[static_cast<std::size_t>(i)] = lcd.memory(6 * column + i, 2 * line);
        bytes[static_cast<std::size_t>(width + i)] = lcd.memory(6 * column + i, 2 * line + 1);
    }
    return bytes;
}

std::optional<char> match_latin(const LatinCell& cell) {
    const auto& latin = glyphs().latin;
    for (int code = 0x20; code < 0x7F; ++code)
        if (latin[code] == cell) return static_cast<char>(code);
    if (cell == LatinCell{}) return ' ';
    return std::nullopt;
}

}  // namespace

std::string ScreenText::text() const {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

ScreenText read_screen(const Pcd8544& lcd) {
    ScreenText screen;
    for (int line = 0; line < ScreenText::kLines; ++line) {
        std::string& text = screen.lines[static_cast<std::size_t>(line)];
        int column = 0;
        while (column < ScreenText::kColumns) {
            // A whole Hanzi first: twelve columns are far more telling than six,
            // so the left half of a Hanzi is never taken for a Latin glyph.
            if (column + 1 < ScreenText::kColumns) {
                const auto wide = cell_bytes<kHanziBytes>(lcd, column, line);
                const HanziGlyph* found = nullptr;
                for (const auto& glyph : glyphs().hanzi)
                    if (found == nullptr && glyph.bits == wide) found = &glyph;
                if (found != nullptr) {
                    text += found->utf8;
                    column += 2;
                    continue;
                }
            }
            const auto cell = cell_bytes<kLatinBytes>(lcd, column, line);
            if (const auto c = match_latin(cell)) {
                text += *c;
            } else {
                LatinCell inverted;
                for (std::size_t i = 0; i < cell.size(); ++i)
                    inverted[i] = static_cast<std::uint8_t>(~cell[i]);
                if (const auto ci = match_latin(inverted)) {
                    text += *ci;
                    if (!screen.cursor) screen.cursor = CursorCell{column, line};
                } else {
                    text += ScreenText::kUnknown;
                    ++screen.unknown_cells;
                }
            }
            ++column;
        }
    }
    return screen;
}

}  // namespace sim
