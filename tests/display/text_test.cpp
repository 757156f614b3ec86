// The text layer on the wire and on the glass: which bytes a cell costs, which
// cells a redraw sends, the cursor, and text the grid has no room for.
#include <gtest/gtest.h>

#include <cstring>

#include "ZIKU.h"
#include "lcd_support.h"
#include "screen.h"

using sim::LcdByte;
using testing_support::gb2312;
using testing_support::text;

namespace {

LcdByte cmd(std::uint8_t b) { return {b, false, {}}; }

// What drawing one cell sends: position, the upper bank's columns as data,
// position one bank lower, the lower bank's columns.
std::vector<LcdByte> cell_bytes(int column, int bank, const INT8U* glyph, int width,
                                bool inverted = false) {
    std::vector<LcdByte> out;
    for (int half = 0; half < 2; ++half) {
        out.push_back(cmd(static_cast<std::uint8_t>(0x80 + 6 * column)));
        out.push_back(cmd(static_cast<std::uint8_t>(0x40 + bank + half)));
        for (int i = 0; i < width; ++i)
            out.push_back(
                {static_cast<std::uint8_t>(glyph[half * width + i] ^ (inverted ? 0xFF : 0x00)),
                 true,
                 {}});
    }
    return out;
}

std::vector<LcdByte> latin_cell(int column, int bank, char c, bool inverted = false) {
    return cell_bytes(column, bank, ascii[static_cast<unsigned char>(c)], 6, inverted);
}

std::vector<LcdByte> operator+(std::vector<LcdByte> a, const std::vector<LcdByte>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// After the bring-up, with the cursor hidden and the log cleared.
class Text : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::bring_up_lcd();
        set_cursor(255, 255);
        board.lcd().clear_log();
    }
    void draw(INT16U x, INT16U y, std::string_view utf8) { display_str(x, y, text(gb2312(utf8))); }
    std::vector<LcdByte> take_sent() {
        auto log = board.lcd().log();
        board.lcd().clear_log();
        return log;
    }
    sim::ScreenText screen() { return sim::read_screen(board); }

    sim::Board board;
};

}  // namespace

TEST_F(Text, ALatinCellAtColumn2OfBank2IsTwoAddressPairsAndTwelveDataBytes) {
    draw(2, 2, "A");
    const auto sent = take_sent();
    ASSERT_EQ(sent.size(), 16u);
    EXPECT_EQ(sent[0], cmd(0x8C));
    EXPECT_EQ(sent[1], cmd(0x42));
    EXPECT_EQ(sent[8], cmd(0x8C));
    EXPECT_EQ(sent[9], cmd(0x43));
    EXPECT_EQ(sent, latin_cell(2, 2, 'A'));
    EXPECT_EQ(screen().lines[1], "  A           ");
}

TEST_F(Text, AHanziAtColumn2SendsTwelveBytesPerBankAtTheSameAddresses) {
    draw(2, 2, "电");
    const auto sent = take_sent();
    ASSERT_EQ(sent.size(), 28u);
    EXPECT_EQ(sent[0], cmd(0x8C));
    EXPECT_EQ(sent[1], cmd(0x42));
    EXPECT_EQ(sent[14], cmd(0x8C));
    EXPECT_EQ(sent[15], cmd(0x43));
    EXPECT_EQ(sent, cell_bytes(2, 2, Hzk[17], 12));
    EXPECT_EQ(screen().lines[1], "  电          ");
}

TEST(GlyphIndex, FindsEachHanziAtItsEntryAndAnswers0ForOneItHasNot) {
    struct Case {
        const char* hanzi;
        INT16U entry;
    };
    const Case cases[] = {
        {"未", 1},  {"正", 13}, {"电", 17},  // 电 stands at 17 and 39: the first is found
        {"充", 38}, {"器", 51}, {"坊", 54}, {"的", 0},
    };
    for (const auto& c : cases) {
        const std::string code = gb2312(c.hanzi);
        EXPECT_EQ(gethzindex(text(code)), c.entry) << c.hanzi;
    }
}

TEST_F(Text, TheSameStringAgainSendsNothingButTheCursorCell) {
    const std::string line = "1850mV  180 mA";
    struct Case {
        INT8U cursor_x, cursor_y;
        std::vector<LcdByte> second;
    };
    const Case cases[] = {
        {255, 255, {}},
        {3, 2, latin_cell(3, 2, '0', true)},  // the cursor cell, inverted, every time
        {3, 4, {}},                           // a cursor on another line costs nothing here
    };
    for (const auto& c : cases) {
        set_cursor(c.cursor_x, c.cursor_y);
        draw(0, 2, line);
        take_sent();
        draw(0, 2, line);
        EXPECT_EQ(take_sent(), c.second) << "cursor " << int(c.cursor_x) << "," << int(c.cursor_y);
        EXPECT_EQ(screen().lines[1], line);
    }
}

TEST_F(Text, MovingTheCursorFrom10To11RedrawsExactlyThoseTwoCells) {
    const std::string line = "F0: P=  0.00  ";
    set_cursor(10, 2);
    draw(0, 2, line);
    auto shown = screen();
    EXPECT_EQ(shown.lines[1], line);
    EXPECT_EQ(shown.cursor, (sim::CursorCell{10, 1}));
    take_sent();

    set_cursor(11, 2);
    draw(0, 2, line);
    EXPECT_EQ(take_sent(), latin_cell(10, 2, '0') + latin_cell(11, 2, '0', true));
    shown = screen();
    EXPECT_EQ(shown.lines[1], line);
    EXPECT_EQ(shown.cursor, (sim::CursorCell{11, 1}));
}

TEST_F(Text, AHanziOnTheCursorCellIsDrawnNormally) {
    set_cursor(4, 2);
    draw(4, 2, "电");
    EXPECT_EQ(take_sent(), cell_bytes(4, 2, Hzk[17], 12));
    EXPECT_FALSE(screen().cursor);
}

TEST_F(Text, AHanziNotInTheIndexShowsBlankAndIsStillRecorded) {
    draw(4, 2, "AB");
    take_sent();
    draw(4, 2, "的");
    EXPECT_EQ(take_sent(), cell_bytes(4, 2, Hzk[0], 12));
    EXPECT_EQ(screen().lines[1], std::string(14, ' '));
    // Its codes are in the shadow: the same text again costs nothing.
    draw(4, 2, "的");
    EXPECT_TRUE(take_sent().empty());
}

// 0x80 and up is no Latin code; alone, or with a partner below 0xA0, it is no
// Hanzi either.
TEST_F(Text, ALoneHighByteIsDrawnAsABlankCell) {
    struct Case {
        const char* bytes;
        const char* reads;
    };
    const Case cases[] = {{"A\x80"
                           "B",
                           "A B"},
                          {"\xB5"
                           "A",
                           " A"},
                          {"Z\xFF", "Z "}};
    for (INT16U i = 0; i < 3; ++i) {
        display_str(0, 2 * i, text("XXX"));
        display_str(0, 2 * i, reinterpret_cast<const INT8U*>(cases[i].bytes));
        EXPECT_EQ(screen().lines[i].substr(0, 3),
                  std::string(cases[i].reads) + std::string(3 - std::strlen(cases[i].reads), 'X'))
            << i;
    }
    EXPECT_EQ(screen().unknown_cells, 0);
}

TEST_F(Text, FourteenLatinCellsOrThreeLatinFourHanziThreeLatinFillALine) {
    draw(0, 0, "===状态监视===");
    draw(0, 2, "1850mV  180 mA");
    draw(0, 4, "  PID 调整    ");
    const auto shown = screen();
    EXPECT_EQ(shown.lines[0], "===状态监视===");
    EXPECT_EQ(shown.lines[1], "1850mV  180 mA");
    EXPECT_EQ(shown.lines[2], "  PID 调整    ");
    EXPECT_EQ(shown.unknown_cells, 0);
    EXPECT_FALSE(shown.cursor);
    // 6 Latin + 4 Hanzi, 14 Latin, 10 Latin + 2 Hanzi.
    EXPECT_EQ(take_sent().size(), (6 + 14 + 10) * 16u + (4 + 2) * 28u);
}

// Nothing outside the 14 x 3 grid is drawn or recorded, whatever the caller passes.
TEST_F(Text, TextThatDoesNotFitTheGridIsDropped) {
    constexpr std::size_t kLatin = 16, kHanzi = 28;  // bytes a cell costs
    struct Case {
        INT16U x, y;
        const char* utf8;
        std::size_t bytes_sent;
    };
    const Case cases[] = {
        {10, 0, "ABCDEFG", 4 * kLatin},  // columns 10 to 13, the rest dropped
        {12, 2, "电", kHanzi},           // columns 12 and 13: it fits
        {13, 4, "电", 0},                // would straddle the right edge
        {11, 4, "AB电C", 2 * kLatin},    // A, B; the Hanzi would straddle, C is past it
        {14, 4, "A", 0},
        {300, 4, "A", 0},
        {0, 5, "A", 0},  // its lower bank would lie below bank 5
        {0, 6, "A", 0},
        {0, 255, "A", 0},
    };
    for (const auto& c : cases) {
        draw(c.x, c.y, c.utf8);
        EXPECT_EQ(take_sent().size(), c.bytes_sent) << c.x << "," << c.y << " " << c.utf8;
    }
    ASSERT_FALSE(board.fault()) << *board.fault();
    const auto shown = screen();
    EXPECT_EQ(shown.lines[0], "          ABCD");
    EXPECT_EQ(shown.lines[1], "            电");
    EXPECT_EQ(shown.lines[2], "           AB ");
    EXPECT_EQ(shown.unknown_cells, 0);
}

// On the modelled 140.625 kHz SPI, in virtual time: a byte is 56.9 us.
TEST_F(Text, ACellCostsItsBytesAndAFullScreenFitsTheMenuPeriod) {
    struct Case {
        INT16U y;
        const char* utf8;
        double ms;
    };
    const Case cases[] = {
        {0, "A", 16 * 8 / 140.625},   // 0.91 ms
        {2, "电", 28 * 8 / 140.625},  // 1.59 ms
    };
    for (const auto& c : cases) {
        const sim::Duration start = board.now();
        draw(0, c.y, c.utf8);
        EXPECT_NEAR(sim::seconds(board.now() - start) * 1e3, c.ms, 0.02) << c.utf8;
    }
    // Three lines of 14 Latin cells, every one changed: 38 ms of the 45 ms period.
    const sim::Duration start = board.now();
    for (INT16U y = 0; y < 6; y += 2) draw(0, y, "0123456789ABCD");
    const double ms = sim::seconds(board.now() - start) * 1e3;
    EXPECT_NEAR(ms, 42 * 16 * 8 / 140.625, 0.3);
    EXPECT_LT(ms, 45.0);
}
