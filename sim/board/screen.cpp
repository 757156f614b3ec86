#include "screen.h"

#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "board.h"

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

// The image's font tables, by name: the Latin font by code, the Hanzi and their
// GB2312 index.
constexpr std::size_t kLatinCodes = 128;
constexpr std::size_t kHanziEntries = 56;
struct FontTables {
    std::vector<std::uint8_t> latin, hanzi, index;
    bool operator==(const FontTables&) const = default;
};

std::vector<std::uint8_t> table(const Core& core, std::string_view name, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    const auto found = core.symbol(name);
    if (!found || (found->size != 0 && found->size < size) ||
        !core.read_memory(found->address, bytes.data(), size))
        return {};
    return bytes;
}

// The firmware's glyphs, as the driver sends them: the Latin font by code, the
// Hanzi with their characters decoded from the GB2312 index. An image without
// the tables has no glyphs: its every cell but a blank one reads as unknown.
}  // namespace

struct ScreenGlyphs {
    std::vector<LatinCell> latin;  // by code; empty without the table
    std::vector<HanziGlyph> hanzi;

    explicit ScreenGlyphs(const FontTables& fonts) {
        if (!fonts.latin.empty()) {
            latin.resize(kLatinCodes);
            for (std::size_t code = 0; code < kLatinCodes; ++code)
                std::memcpy(latin[code].data(), &fonts.latin[code * kLatinBytes], kLatinBytes);
        }
        if (fonts.hanzi.empty() || fonts.index.empty()) return;
        iconv_t cd = iconv_open("UTF-8", "GB2312");
        const HanziCell blank{};
        // Entry 0 (two spaces) and the closing entry 55 are blank: a blank cell
        // reads as two Latin spaces.
        for (std::size_t n = 1; n + 1 < kHanziEntries; ++n) {
            HanziCell bits;
            std::memcpy(bits.data(), &fonts.hanzi[n * kHanziBytes], kHanziBytes);
            if (bits == blank) continue;
            char in[2] = {static_cast<char>(fonts.index[2 * n]),
                          static_cast<char>(fonts.index[2 * n + 1])};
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

namespace {

FontTables font_tables(const Core& core) {
    return {table(core, "ascii", kLatinCodes * kLatinBytes),
            table(core, "Hzk", kHanziEntries * kHanziBytes),
            table(core, "HzkIndex", 2 * kHanziEntries)};
}

// The tables are read from the image at every call (a few kilobytes) and decoded
// again only when they differ from the last ones this thread decoded.
const ScreenGlyphs& glyphs(const Core& core) {
    FontTables fonts = font_tables(core);
    thread_local std::optional<FontTables> decoded_from;
    thread_local std::optional<ScreenGlyphs> decoded;
    if (!decoded || decoded_from != fonts) {
        decoded.emplace(fonts);
        decoded_from = std::move(fonts);
    }
    return *decoded;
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

std::optional<char> match_latin(const ScreenGlyphs& glyphs, const LatinCell& cell) {
    const auto& latin = glyphs.latin;
    for (std::size_t code = 0x20; code < 0x7F && code < latin.size(); ++code)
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

namespace {

ScreenText read_in(const Pcd8544& lcd, const ScreenGlyphs& glyph_tables) {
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
                for (const auto& glyph : glyph_tables.hanzi)
                    if (found == nullptr && glyph.bits == wide) found = &glyph;
                if (found != nullptr) {
                    text += found->utf8;
                    column += 2;
                    continue;
                }
            }
            const auto cell = cell_bytes<kLatinBytes>(lcd, column, line);
            if (const auto c = match_latin(glyph_tables, cell)) {
                text += *c;
            } else {
                LatinCell inverted;
                for (std::size_t i = 0; i < cell.size(); ++i)
                    inverted[i] = static_cast<std::uint8_t>(~cell[i]);
                if (const auto ci = match_latin(glyph_tables, inverted)) {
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

}  // namespace

ScreenText read_screen(Board& board) { return read_in(board.lcd(), board.screen_glyphs()); }

std::shared_ptr<const ScreenGlyphs> read_glyphs(const Core& core) {
    return std::make_shared<const ScreenGlyphs>(font_tables(core));
}

ScreenText read_screen(const Pcd8544& lcd, const Core& fonts) {
    return read_in(lcd, glyphs(fonts));
}

}  // namespace sim
