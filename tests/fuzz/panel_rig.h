// The charger worked through its front panel, with the fuzzer's invariants
// (watch.h) checked at every tick and serial byte of every run: the rig of the
// fault tests and of the invariants' own tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "banner.h"
#include "board.h"
#include "rig.h"
#include "screen.h"
#include "watch.h"

namespace panel_test {

using namespace std::chrono_literals;
using sim::Duration;
using sim::Key;

// Rows of the charge-function menu.
enum Row { kStandardCharge = 0, kFastCharge = 1, kResistance = 2, kDischarge = 3, kRepair = 4 };

class PanelRig {
public:
    explicit PanelRig(sim::BoardOptions options = {}) : board(options), watch(board) {
        const bool up = run_until([this] { return board.keypad().scans() >= 2; }, 2s * slow());
        EXPECT_TRUE(up) << board.fault().value_or("the keypad was never scanned");
    }

    int slow() const { return board.options().crystal_starts ? 1 : 9; }

    // Runs with the invariants watched; false once one broke.
    bool run(Duration d) {
        board.run_until([this] { return !watch.check(); }, d);
        return watch.check();
    }
    bool run_until(const std::function<bool()>& done, Duration timeout) {
        bool broken = false;
        const bool met = board.run_until(
            [&] {
                broken = !watch.check();
                return broken || done();
            },
            timeout);
        return !broken && watch.check() && met;
    }
    // A press held until the scan that reports it, then the release seen by one
    // more scan.
    void tap(Key key, int times = 1) {
        EXPECT_TRUE(op.tap(key, times, 10s * slow()))
            << board.fault().value_or(watch.failure().value_or("the keys were not scanned"));
    }
    // From the start screen: a row of the charge-function menu.
    void open(Row row) {
        tap(Key::Enter);
        tap(Key::Down);
        tap(Key::Enter);
        tap(Key::Down, row);
        tap(Key::Enter);
    }

    // The event lines since the banner, each with its "\r\n".
    std::vector<std::string> lines() const { return split(); }
    bool logged(const std::string& line) const {
        const auto& all = split();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // The lines logged after the first n.
    std::vector<std::string> lines_after(std::size_t n) const {
        auto all = lines();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end()};
    }

    std::uint32_t charge_duty(int bay) const { return op.charge_duty(bay); }
    std::uint32_t discharge_duty(int bay) const { return op.discharge_duty(bay); }
    std::array<std::string, 3> screen() { return op.screen(); }

private:
    // The log split into lines again only once it grew: a wait on a line asks at
    // every tick, over hours of a charge. (No rig of these tests forgets the
    // board's history, which would empty the log.)
    const std::vector<std::string>& split() const {
        const std::size_t bytes = board.usart1().bytes().size();
        if (bytes != split_bytes_) {
            split_lines_.clear();
            for (const auto& line : op.lines(testing_support::kBanner.size()))
                split_lines_.push_back(line.text);
            split_bytes_ = bytes;
        }
        return split_lines_;
    }
    mutable std::vector<std::string> split_lines_;
    mutable std::size_t split_bytes_ = static_cast<std::size_t>(-1);

public:
    sim::Board board;
    fuzz::Watch watch;
    // Keys, cells and the log through the operator's rig, the invariants watched
    // while it waits.
    rig::Operator op{board, [this](const std::function<bool()>& done, Duration timeout) {
                         return run_until(done, timeout);
                     }};
};

// Model cells. Resistances are the cell's and its contacts' together.
inline sim::Cell cell(double state_of_charge, double capacity_mAh = 1800, double ohm = 0.060) {
    return sim::Cell{{.capacity_mAh = capacity_mAh,
                      .state_of_charge = state_of_charge,
                      .internal_resistance_ohm = ohm - 0.005,
                      .contact_resistance_ohm = 0.005}};
}

}  // namespace panel_test
