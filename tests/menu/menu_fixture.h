// A charger running on the virtual board, worked through its keypad.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "rig.h"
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
        ASSERT_TRUE(op.scans(2, 2s)) << board.fault().value_or("the keys were not scanned");
    }

    // Runs until n more scans have completed; each scan's pass has then handed
    // its key to the menu.
    void run_scans(int n) {
        ASSERT_TRUE(op.scans(n)) << board.fault().value_or("the keys were not scanned");
    }

    // Presses a key long enough for one report and lets it go; the pass that
    // handled it has drawn its screen when this returns.
    void tap(Key key, int times = 1) {
        ASSERT_TRUE(op.tap(key, times)) << board.fault().value_or("the keys were not scanned");
    }

    void tap(const std::vector<Key>& keys) {
        ASSERT_TRUE(op.tap(keys)) << board.fault().value_or("the keys were not scanned");
    }

    // Tests that set the sense inputs themselves take them from the bays.
    void drive_inputs_directly() {
        board.release_bay_inputs(0);
        board.release_bay_inputs(1);
    }

    // Presses a key and holds it until the scan that reports it; returns that
    // scan's number, which is also the number of the pass that handles the key.
    int press_reported(Key key) {
        op.press(key);
        run_scans(2);
        op.release(key);
        return board.keypad().scans();
    }

    // The pass a moment fell in, counting the pass of scan `first` as pass 1: a
    // pass begins with its scan and runs until the next one.
    int pass_at(sim::Duration t, int first) const {
        const auto& times = board.keypad().scan_times();
        const auto scans = std::upper_bound(times.begin(), times.end(), t) - times.begin();
        return static_cast<int>(scans) - first + 1;
    }

    // The passes, counted from `first`, in which the LCD took display data.
    std::vector<int> drawing_passes(int first) {
        std::vector<int> passes;
        const auto& times = board.keypad().scan_times();
        const sim::Duration from = times.at(static_cast<std::size_t>(first - 1));
        for (const auto& byte : board.lcd().log()) {
            if (!byte.data || byte.time < from) continue;
            const int pass = pass_at(byte.time, first);
            if (passes.empty() || passes.back() != pass) passes.push_back(pass);
        }
        return passes;
    }

    // What the operator reads: the three lines, and the inverted cell if one shows.
    Lines lines() { return op.screen(); }
    std::optional<Cell> cursor() { return sim::read_screen(board).cursor; }

    // Lets the pass that has just scanned the keys finish drawing.
    void run_for_drawing() {
        board.run_for(20ms);
        ASSERT_FALSE(board.fault()) << *board.fault();
    }

    sim::Board board;
    rig::Operator op{board};
};

}  // namespace menu_test
