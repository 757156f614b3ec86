// The generated fonts keep the layout the text layer and the screen reader rely
// on: blank where the cell must stay blank, every glyph telling apart from the
// others, the index in its order and shape.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>

#include "ZIKU.h"
#include "gb2312.h"

namespace {

template <std::size_t N>
bool blank(const INT8U (&glyph)[N]) {
    for (INT8U b : glyph)
        if (b != 0) return false;
    return true;
}

}  // namespace

TEST(Fonts, LatinGlyphsUseRows0To11AndOnlyPrintableCodesHaveInk) {
    std::set<std::array<INT8U, 12>> seen;
    for (int code = 0; code < 128; ++code) {
        const bool printable = code > 0x20 && code < 0x7F;
        EXPECT_EQ(blank(ascii[code]), !printable) << code;
        for (int col = 6; col < 12; ++col)
            EXPECT_EQ(ascii[code][col] & 0xF0, 0) << code;  // rows 12 to 15
        std::array<INT8U, 12> g;
        std::memcpy(g.data(), ascii[code], 12);
        if (printable) {
            EXPECT_TRUE(seen.insert(g).second) << "glyph of " << code << " repeats another";
        }
    }
}

TEST(Fonts, HanziGlyphsKeepColumn11AndRows11To15BlankAndAreAllDistinct) {
    std::set<std::array<INT8U, 24>> seen;
    for (int n = 0; n < 56; ++n) {
        const bool has_glyph = n >= 1 && n <= 54;
        EXPECT_EQ(blank(Hzk[n]), !has_glyph) << n;
        EXPECT_EQ(Hzk[n][11], 0) << n;
        EXPECT_EQ(Hzk[n][23], 0) << n;
        for (int col = 12; col < 24; ++col) EXPECT_EQ(Hzk[n][col] & 0xF8, 0) << n;  // rows 11 to 15
        std::array<INT8U, 24> g;
        std::memcpy(g.data(), Hzk[n], 24);
        if (has_glyph && n != 39) {
            EXPECT_TRUE(seen.insert(g).second) << "glyph " << n << " repeats another";
        }
    }
    EXPECT_EQ(std::memcmp(Hzk[17], Hzk[39], 24), 0);  // 电, twice
}

TEST(Fonts, TheIndexHoldsTheHanziInOrderAsOneString) {
    const std::string hanzi = testing_support::gb2312(
        "未完成检标准快速内阻放修正"
        "矫零环电池压流温度芯片软硬"
        "件版本系统功能状态监视充电"
        "参数调整复制测试信息智器"
        "青禾坊");
    const std::string index(reinterpret_cast<const char*>(HzkIndex), sizeof HzkIndex);
    EXPECT_EQ(index, "  " + hanzi + std::string(" \0", 2));
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(HzkIndex)), 111u);
}
