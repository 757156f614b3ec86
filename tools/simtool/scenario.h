// A scenario: the board, the cells in its bays and a script of timed events, as
// an engineer writes it in TOML (docs/scenarios.md). Loading checks everything
// (unknown keys, times, ranges) before anything runs, and names the file, line
// and field of the first fault.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cell.h"
#include "keypad.h"
#include "netlist.h"
#include "virtual_time.h"

namespace simtool {

// "demo.toml:12:5: event[3].at: ..." — what a compiler would print.
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct NoiseSetup {
    std::uint64_t seed = 1;
    double sigma_volts = 0.002;
    int spike_every = 0;
    int dropout_every = 0;
};

struct BoardSetup {
    bool crystal_starts = true;
    // From the crystal's enable to its ready flag; unset: the board's typical 2 ms.
    std::optional<sim::Duration> crystal_startup;
    // para[157], bay 1's charge method: 0 normal, 1 fast, anything else neither.
    // Unset: what the image starts with.
    std::optional<int> bay1_charge_method;
    int bay1_charge_method_line = 0;
    std::optional<NoiseSetup> noise;
    // The image's tick counter starts this long before it wraps (as after weeks
    // of running); unset: from 0 as after reset.
    std::optional<sim::Duration> tick_counter_wraps_in;
    int tick_counter_line = 0;
    // The air around both bays; cells put in without a temperature take it.
    double ambient_c = 25;
};

enum class ActionKind {
    Tap,
    Press,
    Hold,
    Release,
    ReleaseAll,
    Insert,
    Remove,
    SetVoltage,
    ReleaseVoltage,
    Noise,
    Note,
    Reset,       // the chip's reset pin: the image starts again, RAM kept
    PowerCycle,  // the supply off for `length`, then on
    End
};

struct Action {
    ActionKind kind = ActionKind::End;
    sim::Key key = sim::Key::Esc;  // Tap, Press, Hold, Release
    sim::Duration length{};  // Tap, Hold: how long the key stays down; PowerCycle: the supply off
    int bay = 0;             // Insert, Remove
    sim::CellParams cell;    // Insert
    std::string pin;         // SetVoltage, ReleaseVoltage, Noise: "PA2" ... "VREFINT";
                             // Noise: "" for every input
    double volts = 0;        // SetVoltage
    NoiseSetup noise;        // Noise (its seed unused: the board's stays)
    std::string note;        // Note: marks the moment in events.log, touches nothing
};

enum class TriggerKind { At, After, Log, Screen, Scans };

struct Trigger {
    TriggerKind kind = TriggerKind::At;
    sim::Duration time{};                 // At: since reset; After: since the previous event
    std::vector<std::string> texts;       // Log, Screen: every one must appear
    std::optional<sim::Duration> within;  // Log, Screen, Scans: give up after this long
    int scans = 0;                        // Scans: keypad scans since the previous event
};

struct Event {
    int line = 0;    // where it stands in the file
    int number = 0;  // 1-based, as docs and messages count them
    Trigger trigger;
    Action action;
    std::string describe() const;  // "event 3 (line 40)"
};

struct Scenario {
    std::string file;
    std::string description;
    BoardSetup board;
    std::array<std::optional<sim::CellParams>, 2> cells;  // in the bays from reset
    std::vector<Event> events;
    // A wait for a log line or screen text that has not been met by then fails the run.
    sim::Duration timeout = std::chrono::hours(24);
    // Trace rows: one per bay every period.
    sim::Duration trace_period = std::chrono::milliseconds(45);
    int screen_scale = 4;
};

// The analogue inputs a scenario can set, by pin name.
inline constexpr std::array<std::string_view, sim::netlist::kAnalogLines.size()> kAnalogPins = [] {
    std::array<std::string_view, sim::netlist::kAnalogLines.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = sim::netlist::kAnalogLines[i].name;
    return names;
}();

// Throws ScenarioError.
Scenario load_scenario(const std::filesystem::path& path);
Scenario parse_scenario(std::string_view text, const std::string& file);

}  // namespace simtool
