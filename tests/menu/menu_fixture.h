// A charger running on the virtual board, worked through its keypad.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "screen.h"

namespace menu_test {

using namespace std::chrono_literals;
using sim::Key;
using Lines = std::array<std::string, 3>;
using Cell = sim::CursorCell;  // column 0..13, line 0..2

// "ENTER_DOWN_DOWN": a key sequence as a name for a test case.
inline std::string key_list(const std::vector<Key>& keys) {
    std::string text;
    for (Key key : keys) {
        if (!text.empty()) text += '_';
        text += sim::key_name(key);
    }
    return text.empty() ? "none" : text;
}

// The 45 ms menu pass starts with a scan of the keypad, so scans count passes.
class PanelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Start-up (lamp test, LCD set-up, banner) is over before the first pass
        // of the menu task; when the second scans the keys, the first has drawn
        // the start screen.
        ASSERT_TRUE(board.run_until([this] { return board.keypad().scans() >= 2; }, 2s));
        ASSERT_FALSE(board.fault()) << *board.fault();
    }

    // Runs until n more scans have completed; each scan's pass has then handed
    // its key to the menu.
    void run_scans(int n) {
        const int target = board.keypad().scans() + n;
        ASSERT_TRUE(board.run_until([&] { return board.keypad().scans() >= target; }, 10s));
        ASSERT_FALSE(board.fault()) << *board.fault();
    }

    // Presses a key long enough for one report and lets it go; the pass that
    // handled it has drawn its screen when this returns.
    void tap(Key key) {
        board.keypad().press(key);
        run_scans(2);
        board.keypad().release(key);
        run_scans(1);
    }

    void tap(Key key, int times) {
        for (int i = 0; i < times; ++i) tap(key);
    }

    void tap(const std::vector<Key>& keys) {
        for (Key key : keys) tap(key);
    }

    // What the operator reads: the three lines, and the inverted cell if one shows.
    Lines lines() { return sim::read_screen(board.lcd()).lines; }
    std::optional<Cell> cursor() { return sim::read_screen(board.lcd()).cursor; }

    // Lets the pass that has just scanned the keys finish drawing.
    void run_for_drawing() {
        board.run_for(20ms);
        ASSERT_FALSE(board.fault()) << *board.fault();
    }

    sim::Board board;
};

}  // namespace menu_test
