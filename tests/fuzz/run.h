// Runs a decoded scenario on a fresh virtual board with the invariants of
// watch.h checked throughout, then lets the inputs go quiet and checks that the
// 5 ms task still answers the keys: ESC held brings the menu back to the start
// screen, and ENTER then opens the main menu, within a bounded virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "board.h"
#include "scenario.h"

namespace fuzz {

struct Outcome {
    std::optional<std::string> failure;  // the first invariant broken, if any
    sim::Duration virtual_time{0};
    std::size_t serial_bytes = 0;
    std::string serial;  // the bytes themselves
    // Everything an observer recorded (serial bytes, duty changes, pin edges, with
    // their times), hashed: equal runs give equal hashes.
    std::uint64_t trace_hash = 0;
    bool ok() const { return !failure; }
};

// Which core runs the image, and hooks for a caller that records the run: given
// the board before the image's first instruction and once the run is over.
struct RunOptions {
    std::string image{};  // an ARM ELF for the emulated core; empty: the host compile
    std::function<void(sim::Board&)> started{};
    std::function<void(sim::Board&, const Outcome&)> finished{};
};

// Constructs the board itself: the caller makes sure the image starts from its
// reset state (a new process, or reset_firmware() in the fuzz build).
Outcome run(const Scenario& scenario, const RunOptions& options = {});

// How long, once everything is quiet, a held ESC may take to bring the menu from
// any screen to the start screen, and ENTER to open the main menu; nine times as
// long on the internal oscillator. The worst pass is the standard-charge screen
// with both bays in their resistance test, about 1.2 s.
inline constexpr sim::Duration kAnswerBound = std::chrono::seconds(12);

}  // namespace fuzz
