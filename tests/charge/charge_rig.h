// A virtual board with the charge-function screens stood in for: the tests step
// the charge functions as the screens do, once per 45 ms pass, bay 0 first, and
// read what an operator sees: the serial log, the LEDs and the PWM duties.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ADC.h"
#include "Logic.h"
#include "MENU.h"
#include "banner.h"
#include "board.h"
#include "charge.h"
#include "timebase.h"

namespace charge_test {

using namespace std::chrono_literals;
using sim::Duration;

struct LogLine {
    std::string text;  // with its "\r\n"
    Duration start;
};

class ChargeRig {
public:
    // bay1_method: the charge method bay 1 is set to right after start-up, as
    // an image built with CELLKEEPER_BAY1_CHARGE_METHOD would have it.
    explicit ChargeRig(INT16U bay1_method = 0) {
        const bool up = board.run_until(
            [&] { return board.usart1().bytes().size() >= testing_support::kBanner.size(); }, 2s);
        EXPECT_TRUE(up) << board.fault().value_or("no banner");
        para[157] = bay1_method;
        log_from_ = board.usart1().bytes().size();
    }

    // One pass of the standard-charge screen.
    void charge_pass() {
        board.run_for(45ms);
        Bat0_State_Machine();
        Bat1_State_Machine();
        ++passes_;
    }
    // One pass of the discharge screen.
    void discharge_pass() {
        board.run_for(45ms);
        Bat0_Discharge_Machine();
        Bat1_Discharge_Machine();
        ++passes_;
    }
    void charge_passes(int n) {
        for (int i = 0; i < n; ++i) charge_pass();
    }
    // Passes until the log holds a line, at most `limit` of them; true when it came.
    template <class Pass>
    bool pass_until_line(const std::string& line, int limit, Pass pass) {
        for (int i = 0; i < limit; ++i) {
            if (has_line(line)) return true;
            (this->*pass)();
        }
        return has_line(line);
    }
    // KEY_ESC on a charge-function screen opened from row `row`.
    void leave(INT8U row) {
        func1_ptr = row;
        ChargeFuncExit();
    }

    // The log since start-up, banner excluded.
    std::string log() const { return board.usart1().text().substr(log_from_); }
    std::vector<LogLine> lines() const {
        std::vector<LogLine> out;
        const auto& bytes = board.usart1().bytes();
        for (std::size_t i = log_from_; i < bytes.size(); ++i) {
            if (out.empty() || out.back().text.ends_with("\r\n")) out.push_back({"", bytes[i].start});
            out.back().text.push_back(static_cast<char>(bytes[i].value));
        }
        return out;
    }
    bool has_line(const std::string& line) const { return log().find(line) != std::string::npos; }
    int count(const std::string& line) const {
        int n = 0;
        for (const auto& l : lines()) n += l.text == line ? 1 : 0;
        return n;
    }
    // When a line was first logged.
    Duration time_of(const std::string& line) const {
        for (const auto& l : lines())
            if (l.text == line) return l.start;
        ADD_FAILURE() << "never logged: " << line;
        return Duration::max();
    }
    int passes() const { return passes_; }

    sim::Board board;

private:
    std::size_t log_from_ = 0;
    int passes_ = 0;
};

}  // namespace charge_test
