// Menu navigation as the operator sees it: the keys walk the four levels, the
// two-row window follows the highlight, and each level comes back as it was left.
#include <string>
#include <vector>

#include "menu_fixture.h"

namespace menu_test {
namespace {

struct NavCase {
    const char* name;
    std::vector<Key> keys;
    Lines expected;
};

void PrintTo(const NavCase& c, std::ostream* os) { *os << c.name; }

class Navigation : public PanelFixture, public ::testing::WithParamInterface<NavCase> {};

TEST_P(Navigation, ShowsTheScreenTheKeysLeadTo) {
    tap(GetParam().keys);
    EXPECT_EQ(lines(), GetParam().expected);
}

constexpr Key E = Key::Enter, X = Key::Esc, U = Key::Up, D = Key::Down, L = Key::Left, R = Key::Right;

const Lines kStart{"  青 禾 坊    ", "   Orvelax    ", " 智能充电器   "};
const std::string kMain = "===系统功能===";

std::vector<Key> repeat(Key key, int n) { return std::vector<Key>(n, key); }
std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Levels, Navigation,
    ::testing::Values(
        NavCase{"StartScreen", {}, kStart},
        NavCase{"StartScreenIgnoresAllButEnter", {U, D, L, R, X}, kStart},
        NavCase{"MainMenuFirstEntry", {E}, {kMain, "=>状态监视    ", "  充电功能    "}},
        NavCase{"MainMenuUpAtTheTopStays", {E, U}, {kMain, "=>状态监视    ", "  充电功能    "}},
        NavCase{"MainMenuMarkerMovesInsideTheWindow", {E, D}, {kMain, "  状态监视    ", "=>充电功能    "}},
        NavCase{"MainMenuWindowScrollsByOneRow", {E, D, D}, {kMain, "  充电功能    ", "=>PID 调整    "}},
        NavCase{"MainMenuThirdDown", {E, D, D, D}, {kMain, "  PID 调整    ", "=>参数复制    "}},
        NavCase{"MainMenuLastEntry", repeat(E, 1) + repeat(D, 5), {kMain, "  系统矫正    ", "=>版本信息    "}},
        NavCase{"MainMenuDownAtTheLastStays", repeat(E, 1) + repeat(D, 6),
                {kMain, "  系统矫正    ", "=>版本信息    "}},
        NavCase{"MainMenuUpInsideTheWindow", repeat(E, 1) + repeat(D, 5) + repeat(U, 1),
                {kMain, "=>系统矫正    ", "  版本信息    "}},
        NavCase{"MainMenuWindowScrollsUp", repeat(E, 1) + repeat(D, 5) + repeat(U, 2),
                {kMain, "=>参数复制    ", "  系统矫正    "}},
        NavCase{"MainMenuRightAndLeftMoveLikeDownAndUp", {E, R, R, L}, {kMain, "=>充电功能    ", "  PID 调整    "}},
        NavCase{"MainMenuEscGoesBackToTheStart", {E, D, X}, kStart},
        NavCase{"StartAgainOpensTheFirstEntry", {E, D, X, E}, {kMain, "=>状态监视    ", "  充电功能    "}},

        NavCase{"StatusMonitorMenu", {E, E}, {"===状态监视===", "=>电池电压    ", "  电池电流    "}},
        NavCase{"StatusMonitorLastRow", {E, E, D, D, D, D}, {"===状态监视===", "  STM32 Vref  ", "=>芯片温度    "}},
        NavCase{"StatusMonitorDownAtTheLastStays", {E, E, D, D, D, D, D},
                {"===状态监视===", "  STM32 Vref  ", "=>芯片温度    "}},
        NavCase{"StatusMonitorIgnoresLeftAndRight", {E, E, D, R, R, L}, {"===状态监视===", "  电池电压    ", "=>电池电流    "}},
        NavCase{"StatusMonitorUpScrolls", {E, E, D, D, D, U, U}, {"===状态监视===", "=>电池电流    ", "  电池温度    "}},
        NavCase{"ChargeFunctionMenu", {E, D, E}, {"===充电功能===", "=>标准充电    ", "  快速充电    "}},
        NavCase{"ChargeFunctionLastRow", {E, D, E, D, D, D, D, D}, {"===充电功能===", "  电池放电    ", "=>修复电池    "}},
        NavCase{"CalibrationMenu", {E, D, D, D, D, E}, {"===测试功能===", "=>电压矫零    ", "  电流矫零    "}},
        NavCase{"CalibrationSecondRowIsTheLast", {E, D, D, D, D, E, D, D}, {"===测试功能===", "  电压矫零    ", "=>电流矫零    "}},
        // Only the title is drawn; the main menu's rows stay below it, and no key
        // goes further.
        NavCase{"ParameterCopyDrawsOnlyItsTitle", {E, D, D, D, E}, {"===参数复制===", "  PID 调整    ", "=>参数复制    "}},
        NavCase{"ParameterCopyHasNothingBelow", {E, D, D, D, E, E, D, U}, {"===参数复制===", "  PID 调整    ", "=>参数复制    "}},
        // The shorter second line leaves the three cells after it as they were.
        NavCase{"VersionScreen", repeat(E, 1) + repeat(D, 5) + repeat(E, 1), {"===版本信息===", "硬件: V1.00   ", "软件: V0.07   "}},
        NavCase{"VersionScreenHasNothingBelow", repeat(E, 1) + repeat(D, 5) + repeat(E, 2) + repeat(D, 1),
                {"===版本信息===", "硬件: V1.00   ", "软件: V0.07   "}},

        // Leaving a function menu brings the main menu back with the entry just
        // left highlighted on the upper line.
        NavCase{"BackFromTheVersionScreen", repeat(E, 1) + repeat(D, 5) + repeat(E, 1) + repeat(X, 1),
                {kMain, "=>版本信息    ", "              "}},
        NavCase{"BackFromTheStatusMonitor", {E, E, D, D, X}, {kMain, "=>状态监视    ", "  充电功能    "}},
        NavCase{"BackFromCalibration", {E, D, D, D, D, E, X}, {kMain, "=>系统矫正    ", "  版本信息    "}},
        NavCase{"BackFromTheChargeFunctions", {E, D, E, D, D, X}, {kMain, "=>充电功能    ", "  PID 调整    "}},
        // Leaving a function screen brings its menu back with the same row highlighted.
        NavCase{"BackFromAStatusScreen", {E, E, D, D, E, X}, {"===状态监视===", "  电池电流    ", "=>电池温度    "}},
        NavCase{"BackFromTheLastStatusScreen", {E, E, D, D, D, D, E, X}, {"===状态监视===", "  STM32 Vref  ", "=>芯片温度    "}},
        NavCase{"BackFromACalibrationScreen", {E, D, D, D, D, E, D, E, X}, {"===测试功能===", "  电压矫零    ", "=>电流矫零    "}},
        NavCase{"FunctionMenuOpensAtItsFirstRowAgain", {E, E, D, D, X, E}, {"===状态监视===", "=>电池电压    ", "  电池电流    "}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(PanelFixture, FirstScreenHasNoCursor) {
    EXPECT_EQ(lines(), kStart);
    EXPECT_FALSE(cursor());
}

// The PID screen leaves its cursor on column 11 of the lower line, a blank cell
// in the main menu: the main menu hides it.
TEST_F(PanelFixture, MainMenuHidesTheCursorLeftByThePidScreen) {
    tap({E, D, D, E, X});
    EXPECT_EQ(lines(), (Lines{kMain, "=>PID 调整    ", "  参数复制    "}));
    EXPECT_FALSE(cursor());
}

}  // namespace
}  // namespace menu_test
