// What must hold on the charger at every moment, whatever the keys, the cells and
// the analogue inputs do, checked on a running board (at every SysTick tick and
// every serial byte when used as a run_until condition):
//
//  - the image has not faulted (an invalid access, a wait that can never end);
//  - no PWM compare value above 900 ever took effect on TIM2 or TIM3;
//  - TIM2's outputs are at 0 unless a screen that runs charge functions or
//    probing tests is open (standard charge, internal resistance, discharge), and
//    TIM3's unless the discharge screen is open;
//  - outside a bay's regulated operation (charging, discharging) a channel is on
//    no longer than the longest probing test keeps it on;
//  - no regulated output stays at its limit of 900 while its bay's measured
//    current is short of the setpoint for longer than kLostCurrentLimit: the
//    image ends an operation whose current it has lost;
//  - whenever the image stops (a fault, the watchdog's reset), every charge and
//    discharge output is off;
//  - every byte on the serial line belongs to the banner or to one of the
//    image's own event and resistance lines, each ending in CR LF;
//  - across a reset of the chip (the watchdog, the image's own, a reset or power
//    cycle from outside): every output is off at the reset, the image starts
//    again with its banner, no output comes on again before the operator has
//    pressed a key, and no bay charges or discharges again before the image has
//    logged the cell in it as inserted once more.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "../../tools/simtool/firmware_value.h"  // the same variables on either core
#include "board.h"

namespace fuzz {

class Watch {
public:
    explicit Watch(sim::Board& board);

    // Checks everything as of now; false once anything has been broken (the
    // first failure is kept).
    bool check();
    // The same, cheaply on most calls: the menu state changes only on the 45 ms
    // passes of the image, so unless a duty or the serial line moved, the full
    // check comes every 20 ms.
    bool check_often();
    // At the end of a run: the line being sent must also be complete.
    bool check_complete_lines();

    const std::optional<std::string>& failure() const { return failure_; }

    // After Board::forget_history: the duty records start again from the entries
    // in effect.
    void history_forgotten();

    // The highest compare value any channel ever had in effect.
    static constexpr std::uint32_t kMaxDuty = 900;
    // How long a regulated output may sit at kMaxDuty measuring less than its
    // setpoint (nine times that on the internal oscillator). The image ends the
    // operation after 2 s of it, on the first step after; a step may come 1.2 s
    // late behind the other bay's resistance test.
    static constexpr sim::Duration kLostCurrentLimit = std::chrono::seconds(5);

private:
    struct Channel {
        Channel(sim::Timer& t, int n, const char* what)
            : timer(&t), number(n), name(what), history(&t.duty_history(n)) {}
        sim::Timer* timer;
        int number;
        const char* name;
        const std::vector<sim::DutyEvent>* history;
        std::size_t seen = 0;                           // duty-history entries already checked
        std::optional<sim::Duration> on_since;          // on without a regulated operation since
        std::optional<sim::Duration> stray_since;       // on while nothing may drive it, since
        std::optional<sim::Duration> unmeasured_since;  // at the limit, short of the setpoint
    };
    bool fail(std::string message);
    bool check_resets();
    bool check_channel(Channel& channel, int index);
    bool check_serial();

    sim::Board& board_;
    // The image's variables that every check reads, each found by name once.
    simtool::FirmwareVariables variables_;
    std::array<Channel, 4> channels_;
    std::size_t serial_checked_ = 0;  // bytes of the line already matched
    std::size_t line_start_ = 0;      // where the line being sent began
    bool banner_done_ = false;
    std::size_t resets_seen_ = 0;
    bool operator_since_reset_ = true;
    // Per bay: logged as inserted since the last reset (or no reset yet).
    std::array<bool, 2> seen_since_reset_{true, true};
    std::optional<std::string> failure_;
    sim::Duration last_full_check_{-1};
};

// Is this complete line one the image sends (after the banner)?
bool is_event_line(std::string_view line);
// Could this partial line still become one?
bool is_event_line_prefix(std::string_view partial);

}  // namespace fuzz
