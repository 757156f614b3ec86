// The screen reader and the pictures of the display, on screens drawn through
// the firmware's driver.
#include "screen.h"

#include <gtest/gtest.h>
#include <libpng16/png.h>

#include <fstream>
#include <iterator>

#include "lcd_support.h"
#include "png.h"

using testing_support::gb2312;
using testing_support::text;

namespace {

class Screen : public ::testing::Test {
protected:
    void SetUp() override { testing_support::bring_up_lcd(); }
    sim::Board board;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST_F(Screen, TheStartScreenReadsBackAndLooksAsCommitted) {
    testing_support::draw_start_screen();
    const auto shown = sim::read_screen(board);
    for (int line = 0; line < 3; ++line)
        EXPECT_EQ(shown.lines[line], testing_support::kStartScreen[line]);
    EXPECT_FALSE(shown.cursor);
    EXPECT_EQ(shown.unknown_cells, 0);
    // The picture in the docs is this very screen (regenerate with the target `screens`).
    EXPECT_EQ(board.lcd().block_text(), read_file(SOURCE_DIR "/docs/screens/start.txt"));
}

TEST_F(Screen, AMixedLineTheCursorAndAnUnknownCellReadAsTheyShow) {
    set_cursor(10, 2);
    display_str(0, 0, text(gb2312("===状态监视===")));
    display_str(0, 2, text(gb2312("F0: P=  0.00  ")));
    display_str(0, 4, text(gb2312("电压环 P参数  ")));
    // A cell of the bottom line that no glyph draws.
    LCD_GOTOXY(6 * 9, 4);
    GPIOB->BSRR = GP14;
    SPI2_SendByte(0x81);
    const auto shown = sim::read_screen(board);
    EXPECT_EQ(shown.lines[0], "===状态监视===");
    EXPECT_EQ(shown.lines[1], "F0: P=  0.00  ");
    EXPECT_EQ(shown.lines[2], "电压环 P??数  ");
    EXPECT_EQ(shown.cursor, (sim::CursorCell{10, 1}));
    EXPECT_EQ(shown.unknown_cells, 2);  // the Hanzi's two halves no longer match anything
}

TEST_F(Screen, ThePictureIsTheDisplayScaledAndSurvivesPngEncoding) {
    testing_support::draw_start_screen();
    const sim::Image image = sim::render_lcd(board.lcd(), 6);
    ASSERT_EQ(image.width, 90 * 6);
    ASSERT_EQ(image.height, 54 * 6);
    const auto bytes = sim::encode_png(image);

    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()), 0) << png.message;
    png.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> decoded(PNG_IMAGE_SIZE(png));
    ASSERT_NE(png_image_finish_read(&png, nullptr, decoded.data(), 0, nullptr), 0) << png.message;
    EXPECT_EQ(static_cast<int>(png.width), image.width);
    EXPECT_EQ(static_cast<int>(png.height), image.height);
    EXPECT_EQ(decoded, image.rgb);

    // A lit pixel and an unlit one differ: the centre of the first pixel of 青's
    // top stroke against the blank cell 0.
    const auto at = [&](int lcd_x, int lcd_y) {
        const int x = (lcd_x + 3) * 6 + 2, y = (lcd_y + 3) * 6 + 2;
        return std::vector<std::uint8_t>(image.rgb.begin() + (y * image.width + x) * 3,
                                         image.rgb.begin() + (y * image.width + x) * 3 + 3);
    };
    int lit_x = -1;
    for (int x = 12; x < 24 && lit_x < 0; ++x)
        if (board.lcd().lit(x, 0)) lit_x = x;
    ASSERT_GE(lit_x, 0);
    EXPECT_NE(at(lit_x, 0), at(0, 0));
}

// For tools that take a picture whenever the display changes.
TEST_F(Screen, TheChangeListenerHearsOfWhatChangesOnTheGlassOnly) {
    set_cursor(255, 255);
    int heard = 0;
    const std::uint64_t before = board.lcd().changes();
    board.lcd().add_change_listener([&] { ++heard; });
    display_str(0, 0, text("A"));
    EXPECT_EQ(static_cast<std::uint64_t>(heard), board.lcd().changes() - before);
    EXPECT_GT(heard, 0);
    EXPECT_TRUE(board.lcd().lit(0, 4));  // the left stroke of the A
    const int after_first = heard;
    // Rewriting the same pixels changes nothing on the glass.
    LCD5110_PUT_ASC12(0, 0, 'A');
    EXPECT_EQ(heard, after_first);
    // Display control does: the display goes blank.
    GPIOB->BRR = GP14;
    SPI2_SendByte(0x08);
    EXPECT_EQ(heard, after_first + 1);
    EXPECT_FALSE(board.lcd().lit(0, 4));
}
