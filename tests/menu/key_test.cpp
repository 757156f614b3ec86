// Keypad scanning: the press, the repeat and the priority of keys held together,
// as the scan reports them to the menu.
#include <string>
#include <vector>

#include "Charger.h"
#include "Logic.h"
#include "menu_fixture.h"

namespace menu_test {
namespace {

int code_of(Key key) {
    switch (key) {
    case Key::Esc: return KEY_ESC;
    case Key::Enter: return KEY_ENTER;
    case Key::Right: return KEY_RIGHT;
    case Key::Left: return KEY_LEFT;
    case Key::Down: return KEY_DN;
    case Key::Up: return KEY_UP;
    }
    return 0;
}

class KeyScan : public PanelFixture {
protected:
    // The code the scan handed over on each of the next n scans.
    std::vector<int> reports(int n) {
        std::vector<int> codes;
        for (int i = 0; i < n; ++i) {
            run_scans(1);
            codes.push_back(KeyCode);
        }
        return codes;
    }

    // 1-based numbers of the scans, among the next n, that reported code.
    std::vector<int> scans_reporting(int code, int n) {
        std::vector<int> found;
        const std::vector<int> codes = reports(n);
        for (int i = 0; i < n; ++i) {
            if (codes[i] == code) found.push_back(i + 1);
            else EXPECT_EQ(codes[i], 0) << "scan " << i + 1;
        }
        return found;
    }
};

TEST_F(KeyScan, NoKeyReportsNothing) {
    const std::vector<int> codes = reports(30);
    EXPECT_EQ(codes, std::vector<int>(30, 0));
}

struct HoldCase {
    Key key;
    int held_scans;
    std::vector<int> reported;
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << sim::key_name(c.key) << " for " << c.held_scans; }

class KeyHold : public KeyScan, public ::testing::WithParamInterface<HoldCase> {};

// A press shows on the second scan that sees the key, the first repeat on the
// 19th, then every second scan; the scan after the release reports nothing.
TEST_P(KeyHold, ReportsOnTheScansOfTheRepeatTable) {
    const HoldCase& c = GetParam();
    board.keypad().press(c.key);
    EXPECT_EQ(scans_reporting(code_of(c.key), c.held_scans), c.reported);
    board.keypad().release(c.key);
    EXPECT_EQ(reports(3), std::vector<int>(3, 0));
}

const std::vector<int> kTwentyFive{2, 19, 21, 23, 25};

INSTANTIATE_TEST_SUITE_P(RepeatTable, KeyHold,
                         ::testing::Values(HoldCase{Key::Up, 1, {}}, HoldCase{Key::Up, 2, {2}},
                                           HoldCase{Key::Up, 18, {2}}, HoldCase{Key::Up, 20, {2, 19}},
                                           HoldCase{Key::Up, 25, kTwentyFive},
                                           HoldCase{Key::Down, 25, kTwentyFive},
                                           HoldCase{Key::Left, 25, kTwentyFive},
                                           HoldCase{Key::Right, 25, kTwentyFive},
                                           HoldCase{Key::Enter, 25, kTwentyFive},
                                           HoldCase{Key::Esc, 25, kTwentyFive}),
                         [](const auto& p) {
                             return std::string(sim::key_name(p.param.key)) + "_" +
                                    std::to_string(p.param.held_scans) + "_scans";
                         });

// A key let go between two reports has to be pressed afresh: its count starts again.
TEST_F(KeyScan, ReleaseRestartsTheCount) {
    board.keypad().press(Key::Down);
    run_scans(10);
    board.keypad().release(Key::Down);
    run_scans(1);
    board.keypad().press(Key::Down);
    EXPECT_EQ(scans_reporting(KEY_DN, 19), (std::vector<int>{2, 19}));
}

struct PairCase {
    Key winner;
    Key other;
};

void PrintTo(const PairCase& c, std::ostream* os) {
    *os << sim::key_name(c.winner) << " over " << sim::key_name(c.other);
}

class KeyPair : public KeyScan, public ::testing::WithParamInterface<PairCase> {};

// Held together, only the key of higher priority is counted; when it is let go
// the other starts from its first scan and is reported on the second.
TEST_P(KeyPair, HigherKeyWinsAndHandsOverOnRelease) {
    const PairCase& c = GetParam();
    board.keypad().press(c.other);
    board.keypad().press(c.winner);
    EXPECT_EQ(scans_reporting(code_of(c.winner), 20), (std::vector<int>{2, 19}));
    board.keypad().release(c.winner);
    EXPECT_EQ(scans_reporting(code_of(c.other), 19), (std::vector<int>{2, 19}));
}

INSTANTIATE_TEST_SUITE_P(Priority, KeyPair,
                         ::testing::Values(PairCase{Key::Esc, Key::Up},       // across the rows
                                           PairCase{Key::Esc, Key::Enter},    // one row
                                           PairCase{Key::Enter, Key::Right},  // one row
                                           PairCase{Key::Right, Key::Left},   // across the rows
                                           PairCase{Key::Left, Key::Down},    // one row
                                           PairCase{Key::Down, Key::Up},      // one row
                                           PairCase{Key::Right, Key::Up}),    // one column
                         [](const auto& p) {
                             return std::string(sim::key_name(p.param.winner)) + "_over_" +
                                    std::string(sim::key_name(p.param.other));
                         });

// Going from one key straight to another, with no empty scan between, reports
// the new key on its second scan.
TEST_F(KeyScan, SwitchingKeysReportsTheNewOneOnItsSecondScan) {
    board.keypad().press(Key::Left);
    run_scans(5);
    board.keypad().release(Key::Left);
    board.keypad().press(Key::Right);
    EXPECT_EQ(scans_reporting(KEY_RIGHT, 3), (std::vector<int>{2}));
}

// Keys pressed and released at planned virtual times, between scans.
TEST_F(KeyScan, PlannedHoldIsSeenByTheScansInsideIt) {
    const sim::Duration from = board.now() + 10ms;
    board.keypad().hold(Key::Enter, from, from + 100ms);  // covers two scans 45 ms apart
    EXPECT_EQ(scans_reporting(KEY_ENTER, 5), (std::vector<int>{2}));
}

}  // namespace
}  // namespace menu_test
