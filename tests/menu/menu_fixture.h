// A charger running on the virtual board, worked through its keypad.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "board.h"

namespace menu_test {

using namespace std::chrono_literals;
using sim::Key;

// The 45 ms menu pass starts with a scan of the keypad, so scans count passes.
class PanelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Start-up (lamp test, LCD set-up, banner) is over well before the
        // second pass of the menu task.
        ASSERT_TRUE(board.run_until([this] { return board.keypad().scans() >= 1; }, 2s));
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

    void tap(std::initializer_list<Key> keys) {
        for (Key key : keys) tap(key);
    }

    sim::Board board;
};

}  // namespace menu_test
