// The PID screen: browsing the four items and the digit-by-digit value editor.
#include <string>
#include <vector>

#include "PID.h"
#include "charge.h"
#include "menu_fixture.h"

namespace menu_test {
namespace {

constexpr Key E = Key::Enter, X = Key::Esc, U = Key::Up, D = Key::Down, L = Key::Left, R = Key::Right;

class PidScreen : public PanelFixture {
protected:
    void SetUp() override {
        PanelFixture::SetUp();
        tap({E, D, D, E});  // main menu, third entry
    }
    void start_editing() { tap(E); }
    // Moves the cursor to the digit of weight 10^digit (from the rightmost).
    void to_digit(int digit) { tap(L, digit); }
    std::string value_line() { return lines()[1]; }
};

TEST_F(PidScreen, BrowsingShowsTheFirstItemAtZero) {
    EXPECT_EQ(lines(), (Lines{"===PID 调整===", "F0: P=  0.00  ", "电压环 P参数  "}));
    // The cursor sits on the item-name line, on a Hanzi, which is drawn normally.
    EXPECT_FALSE(cursor());
}

struct ItemCase {
    std::vector<Key> keys;
    Lines expected;
};

void PrintTo(const ItemCase& c, std::ostream* os) { *os << key_list(c.keys); }

class PidItems : public PidScreen, public ::testing::WithParamInterface<ItemCase> {};

TEST_P(PidItems, UpAndDownBrowseTheFourItems) {
    tap(GetParam().keys);
    EXPECT_EQ(lines(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Browse, PidItems,
    ::testing::Values(ItemCase{{D}, {"===PID 调整===", "F1: I=  0.00  ", "电压环 I参数  "}},
                      ItemCase{{D, D}, {"===PID 调整===", "F2: P=  0.00  ", "电流环 P参数  "}},
                      ItemCase{{D, D, D}, {"===PID 调整===", "F3: I=  0.00  ", "电流环 I参数  "}},
                      ItemCase{{D, D, D, D}, {"===PID 调整===", "F3: I=  0.00  ", "电流环 I参数  "}},
                      ItemCase{{D, D, U}, {"===PID 调整===", "F1: I=  0.00  ", "电压环 I参数  "}},
                      ItemCase{{U}, {"===PID 调整===", "F0: P=  0.00  ", "电压环 P参数  "}},
                      ItemCase{{L, R}, {"===PID 调整===", "F0: P=  0.00  ", "电压环 P参数  "}}),
    [](const auto& p) { return key_list(p.param.keys); });

TEST_F(PidScreen, EditingStartsAtZeroWithTheCursorOnTheRightmostDigit) {
    start_editing();
    EXPECT_EQ(lines(), (Lines{"===PID 调整===", "F0: P=  0.00  ", "电压环 P参数  "}));
    EXPECT_EQ(cursor(), (Cell{11, 1}));
}

struct CursorCase {
    std::vector<Key> keys;
    int column;
};

void PrintTo(const CursorCase& c, std::ostream* os) { *os << key_list(c.keys); }

class PidCursor : public PidScreen, public ::testing::WithParamInterface<CursorCase> {};

// The cursor covers the digit of weight 10^bit_ptr, stepping over the point in
// column 9, and wraps at both ends.
TEST_P(PidCursor, LeftAndRightMoveItOverTheDigits) {
    start_editing();
    tap(GetParam().keys);
    EXPECT_EQ(cursor(), (Cell{GetParam().column, 1}));
}

INSTANTIATE_TEST_SUITE_P(Columns, PidCursor,
                         ::testing::Values(CursorCase{{L}, 10}, CursorCase{{L, L}, 8}, CursorCase{{L, L, L}, 7},
                                           CursorCase{{L, L, L, L}, 6}, CursorCase{{L, L, L, L, L}, 11},
                                           CursorCase{{R}, 6}, CursorCase{{R, R}, 7},
                                           CursorCase{{L, L, R}, 10}),
                         [](const auto& p) { return key_list(p.param.keys); });

struct EditCase {
    const char* name;
    std::vector<Key> keys;  // after editing has started
    const char* value_line;
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class PidEdit : public PidScreen, public ::testing::WithParamInterface<EditCase> {};

TEST_P(PidEdit, UpAndDownStepTheDigitUnderTheCursor) {
    start_editing();
    tap(GetParam().keys);
    EXPECT_EQ(value_line(), GetParam().value_line);
}

std::vector<Key> operator*(int n, Key key) { return std::vector<Key>(n, key); }
std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 65535, digit by digit from the left, and back to the rightmost digit.
const std::vector<Key> kToTop = 4 * L + 6 * U + 1 * R + 5 * U + 1 * R + 5 * U + 1 * R + 3 * U + 1 * R + 5 * U;

INSTANTIATE_TEST_SUITE_P(
    Values, PidEdit,
    ::testing::Values(
        EditCase{"UnitsDigit", 3 * U, "F0: P=  0.03  "},
        EditCase{"HundredsDigitIsOnePointZero", 2 * L + 1 * U, "F0: P=  1.00  "},
        EditCase{"SixStepsOfTenThousand", 4 * L + 6 * U, "F0: P=600.00  "},
        EditCase{"SeventhStepWouldPass65535", 4 * L + 7 * U, "F0: P=600.00  "},
        EditCase{"UpToTheTop", kToTop, "F0: P=655.35  "},
        EditCase{"UnitsStepPastTheTopIsRefused", kToTop + 1 * U, "F0: P=655.35  "},
        EditCase{"TensStepFiveBelowTheTopIsRefused", kToTop + 5 * D + 1 * L + 1 * U, "F0: P=655.30  "},
        EditCase{"DownStepsBack", 2 * L + 3 * U + 1 * D, "F0: P=  2.00  "},
        EditCase{"DownPastZeroStopsAtZero", 5 * U + 1 * L + 1 * D, "F0: P=  0.00  "},
        EditCase{"DownAtZeroStaysZero", 1 * D, "F0: P=  0.00  "},
        EditCase{"TenThousandsDownBelowTenThousandGivesZero", 3 * L + 9 * U + 1 * L + 1 * D, "F0: P=  0.00  "},
        // ENTER throws the edit away and stays in the editor.
        EditCase{"EnterDiscardsTheEdit", 3 * U + 1 * E, "F0: P=  0.00  "},
        EditCase{"EditingGoesOnAfterEnter", 3 * U + 1 * E + 2 * U, "F0: P=  0.02  "}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(PidScreen, EnterKeepsTheCursorOnTheValue) {
    start_editing();
    tap({L, L, U, E});
    EXPECT_EQ(value_line(), "F0: P=  0.00  ");
    EXPECT_EQ(cursor(), (Cell{8, 1}));
}

// ESC leaves the editor keeping the value, which browsing then shows under
// every item; the cursor goes down to the item-name line.
TEST_F(PidScreen, EscKeepsTheEditedValueForEveryItem) {
    start_editing();
    tap({L, L, L, U, U, X});
    EXPECT_EQ(lines(), (Lines{"===PID 调整===", "F0: P= 20.00  ", "电压环 P参数  "}));
    EXPECT_EQ(cursor(), (Cell{7, 2}));  // "P" of the item name
    tap(D);
    EXPECT_EQ(lines(), (Lines{"===PID 调整===", "F1: I= 20.00  ", "电压环 I参数  "}));
}

TEST_F(PidScreen, ItemAndValueSurviveLeavingTheScreen) {
    tap({D, D, E, U, U, U, X, X});
    EXPECT_EQ(lines()[1], "=>PID 调整    ");
    tap(E);
    EXPECT_EQ(lines(), (Lines{"===PID 调整===", "F2: P=  0.03  ", "电流环 P参数  "}));
}

// Opening a status screen on the way puts the PID screen back to its first item.
TEST_F(PidScreen, AStatusScreenInBetweenResetsTheItem) {
    tap({D, D, X, U, U, E, E, X, X, D, D, E});
    EXPECT_EQ(lines(), (Lines{"===PID 调整===", "F0: P=  0.00  ", "电压环 P参数  "}));
}

// Held, UP repeats: the press, then the repeats of the 19th, 21st, 23rd and 25th
// scan, each one more step.
TEST_F(PidScreen, HeldUpRepeatsTheStep) {
    start_editing();
    board.keypad().press(U);
    std::vector<std::string> shown;
    for (int scan = 1; scan <= 25; ++scan) {
        run_scans(1);
        run_for_drawing();
        shown.push_back(value_line());
    }
    board.keypad().release(U);
    std::vector<std::string> expected;
    int value = 0;
    for (int scan = 1; scan <= 25; ++scan) {
        if (scan == 2 || scan == 19 || scan == 21 || scan == 23 || scan == 25) ++value;
        expected.push_back("F0: P=  0.0" + std::to_string(value) + "  ");
    }
    EXPECT_EQ(shown, expected);
}

// The edited value is stored nowhere: no gain of either bay's controller and no
// parameter slot changes.
TEST_F(PidScreen, AnEditChangesNoGainAndNoParameter) {
    const PID_DATA bay0 = pidData1, bay1 = pidData2;
    const std::vector<INT16U> before(para, para + 256);
    start_editing();
    tap({L, L, L, L, U, X, D, E, U, X, X});
    EXPECT_EQ(std::vector<INT16U>(para, para + 256), before);
    for (const auto& [now, then] : {std::pair{pidData1, bay0}, std::pair{pidData2, bay1}}) {
        EXPECT_EQ(now.P_Factor, then.P_Factor);
        EXPECT_EQ(now.I_Factor, then.I_Factor);
        EXPECT_EQ(now.D_Factor, then.D_Factor);
    }
}

}  // namespace
}  // namespace menu_test
