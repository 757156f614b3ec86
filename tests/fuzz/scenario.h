// Scenarios for the charger on the virtual board, decoded from arbitrary bytes:
// the fuzzer's input format. Every byte string decodes to a valid scenario (a
// string that runs out simply ends it), so the fuzzer never wastes a run on a
// rejected input, and the same bytes always give the same scenario.
//
// Layout: two header bytes, then steps. Each step starts with an opcode byte whose
// low four bits choose the step and whose high four bits are its first argument;
// further argument bytes follow as the step needs them (missing bytes read 0).
//
//   header   byte 0: noise seed; byte 1: options, each set by two bits together
//            0x11 the crystal never starts, 0x22 the tick counter starts a
//            minute before its wrap at 2^32 (as after 24.8 days of running),
//            0x44 bay 1 charges by the fast charge (para[157] = 1, as the image
//            built with that charge method has it)
//   0 tap      key (hi % 6), held (n + 1) x 15 ms, then released
//   1 press    key (hi % 6) goes down and stays down
//   2 release  every key comes up
//   3 wait     (n + 1) x unit, unit by hi % 8: 1 ms, 5 ms, 45 ms, 500 ms, 5 s,
//              30 s, 2 min, 10 min (the scenario's total is capped)
//   4 insert   a cell into bay (hi & 1), replacing any cell there; four bytes
//              give capacity, state of charge, resistance and kind
//   5 remove   the cell of bay (hi & 1)
//   6 hold     input (hi % 8) held at n / 255 x 3.3 V (255: full scale, 4095)
//   7 unhold   input (hi % 8) goes back to what drives it
//   8 noise    on input (hi % 8), or on every input for hi >= 8: sigma, spike
//              and drop-out periods (0 switches each off)
//   9 pulse    input (hi % 8) held at n / 255 x 3.3 V for (m + 1) ms, then let go
//  10 goto     from wherever the menu is: ESC x 3, ENTER, DOWN x (a % 6), ENTER,
//              DOWN x (b % 5), ENTER: any screen in a few bytes
//  11..15      nothing (the fuzzer may use them as padding)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "analog.h"
#include "cell.h"
#include "keypad.h"
#include "virtual_time.h"

namespace fuzz {

struct Tap {
    sim::Key key;
    sim::Duration held;
};
struct Press {
    sim::Key key;
};
struct ReleaseKeys {};
struct Wait {
    sim::Duration duration;
};
struct Insert {
    int bay;
    sim::CellParams cell;
};
struct Remove {
    int bay;
};
struct Hold {
    sim::AnalogInput input;
    double volts;
};
struct Unhold {
    sim::AnalogInput input;
};
struct Noise {
    bool every_input;
    sim::AnalogInput input;
    sim::AnalogNoise noise;
};
struct Pulse {
    sim::AnalogInput input;
    double volts;
    sim::Duration width;
};
struct Goto {
    int main_entry;  // DOWN presses in the main menu
    int row;         // DOWN presses in the function menu
};

using Step =
    std::variant<Tap, Press, ReleaseKeys, Wait, Insert, Remove, Hold, Unhold, Noise, Pulse, Goto>;

struct Scenario {
    bool crystal_fails = false;
    bool near_tick_wrap = false;
    bool bay1_fast_charge = false;
    std::uint64_t noise_seed = 0;
    std::vector<Step> steps;
};

// Longest virtual time the steps of one scenario may take together; waits past it
// are cut short. Two hours: long enough for small or part-charged cells to charge
// to full or to discharge, short enough that the slowest input of the fuzz build
// (some 260 times faster than real time) takes under a minute.
inline constexpr sim::Duration kMaxScenarioTime = std::chrono::hours(2);
inline constexpr std::size_t kMaxSteps = 512;
// Where the tick counter starts for near_tick_wrap: one minute before the wrap.
inline constexpr std::uint32_t kNearWrapTicks = 0xFFFFFFFFu - 120'000u + 1u;

Scenario decode(std::span<const std::uint8_t> bytes);
// One step per line, for reports and crash triage.
std::string describe(const Scenario& scenario);

}  // namespace fuzz
