// The soak: the charger worked through its panel for weeks of virtual time, with
// cells charged, discharged and swapped between the bays all along, across the
// wrap of the tick counter SoftTimer at 2^32 ticks (24.8 days of running; the
// counter starts close enough to it that the wrap falls inside the run).
//
// Checked throughout: the fuzzer's invariants (watch.h), that the 5 ms task keeps
// scanning the keys, that every charge and discharge comes to its end, and that
// every insertion probe of the image lasts its SysDelay(20) exactly. Checked at
// the wrap: a SysDelay that spans it waits its full count; bay 1's fast charge,
// its precharge ended just before the wrap, logs its 10-minute mark 600 s (plus
// a pass) later; and optionally bay 0's normal charge of a worn cell, begun
// before the wrap, ends on its 16-hour time limit exactly. After the wrap the keys
// keep working: every later cycle is opened through them, and the last thing the
// soak does is open the main menu.
#pragma once

#include <optional>
#include <string>

#include "virtual_time.h"

namespace soak {

struct Plan {
    // Virtual time the soak covers at least (it ends with the cycle running then).
    sim::Duration length;
    // Virtual time from start-up at which SoftTimer wraps from 0xFFFFFFFF to 0.
    sim::Duration wrap_after;
    // Bay 0 charges a worn cell across the wrap until its 16-hour time limit.
    bool time_limit_across_wrap = true;
    // Capacity of the cycles' cells, as a part of 500 to 900 mAh: small cells
    // make short cycles.
    double capacity_scale = 1.0;
};

struct Report {
    std::optional<std::string> failure;
    sim::Duration covered{0};
    int cycles = 0;                      // charge-and-discharge cycles of both bays
    int charges_ended = 0;               // charges that reached their end (both bays)
    int discharges_ended = 0;            // discharges that reached their end voltage
    int probes = 0;                      // insertion probes whose length was checked
    sim::Duration wrap_at{0};            // when SoftTimer wrapped
    sim::Duration delay_across_wrap{0};  // a SysDelay(40) begun 16 ticks before the wrap
    sim::Duration fast_mark_after{0};    // precharge over to the 10-minute mark
    sim::Duration time_limit_after{0};   // accepted to "chargeing over by time"
    bool ok() const { return !failure; }
};

// Runs the plan on a board of its own: once per process.
Report run(const Plan& plan);

// One SysTick tick at 72 MHz: 36 001 core cycles.
inline constexpr sim::Duration kTick{36'001};

}  // namespace soak
