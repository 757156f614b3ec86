// The screen reader: turns the LCD's display memory back into the 14 x 3 text
// grid that the firmware's text layer draws, by matching each cell against the
// firmware's own glyph tables (ascii, Hzk, HzkIndex), read from the image by
// name through its core, so tests can assert what an operator reads.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "pcd8544.h"

namespace sim {

struct CursorCell {
    int column;  // 0..13
    int line;    // 0..2
    friend bool operator==(const CursorCell&, const CursorCell&) = default;
};

struct ScreenText {
    static constexpr int kColumns = 14;
    static constexpr int kLines = 3;
    static constexpr char kUnknown = '?';

    // UTF-8, one entry per text line, each exactly the 14 columns as read: a
    // Hanzi counts two columns, a blank cell is a space, a cell that matches no
    // glyph is kUnknown.
    std::array<std::string, kLines> lines;
    // The Latin cell drawn in inverse video, if one is.
    std::optional<CursorCell> cursor;
    int unknown_cells = 0;

    // The three lines, each followed by a newline.
    std::string text() const;
};

class Board;
class Core;
struct ScreenGlyphs;

// Reads display memory (not what the display mode shows): the text the firmware
// drew, in the glyphs of the image that `fonts` runs, read from it now.
ScreenText read_screen(const Pcd8544& lcd, const Core& fonts);
// The board's LCD in its own image's glyphs, as they were when it was loaded.
ScreenText read_screen(Board& board);
// An image's glyphs, decoded from its font tables as they are now.
std::shared_ptr<const ScreenGlyphs> read_glyphs(const Core& core);

}  // namespace sim
