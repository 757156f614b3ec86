// What the tools know about the firmware image linked with them: the firmware
// state worth tracing per bay, the start-up values a scenario may override, and
// whether the image drives the display. Each image's tool fills one in
// (cellkeeper_image.cpp, cellprobe_image.cpp); the runner and the writers stay
// image-independent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "virtual_time.h"

namespace sim {
class Board;
}

namespace simtool {

struct BoardSetup;
struct LogLine;

struct ImageProfile {
    std::string name;  // "cellkeeper"
    // Trace columns of firmware state, per bay (e.g. "charge_state"), and their values.
    std::vector<std::string> state_columns;
    std::function<std::vector<long>(sim::Board&, int bay)> bay_state;
    // True once the image has written its start-up defaults, which a scenario's
    // board settings then override (para[157]). Empty: nothing to override.
    std::function<bool(sim::Board&)> defaults_written;
    // Applies the settings; throws ScenarioError naming the field if the image
    // has no such setting.
    std::function<void(sim::Board&, const BoardSetup&)> apply_setup;
    // Before the image's first instruction: its tick counter set to wrap this
    // long from now, as after weeks of running. Empty: the image cannot.
    std::function<void(sim::Board&, sim::Duration wraps_in)> preset_tick_counter;
    // True once the menu is back at its start screen (the menu state, before
    // the screen is drawn). Empty for an image without a menu.
    std::function<bool(sim::Board&)> at_start_screen;
    // Checked before anything runs: the settings this image cannot take.
    std::function<void(const BoardSetup&, const std::string& file)> check_setup;
    // The display, for images that drive it: a count of its changes, its 14 x 3
    // text (three lines, each ending in a newline), a picture of it, its pixels.
    struct Display {
        std::function<std::uint64_t(sim::Board&)> changes;
        std::function<std::string(sim::Board&)> text;
        std::function<std::vector<std::uint8_t>(sim::Board&, int scale)> png;
        std::function<bool(sim::Board&, int x, int y)> lit;
        std::function<void(sim::Board&, std::function<void()>)> on_change;
        static constexpr int kWidth = 84;
        static constexpr int kHeight = 48;
    };
    std::optional<Display> display;
    bool has_display() const { return display.has_value(); }
    // For an image without a display, what the live view shows in its place (the
    // bench image's latest report), from the log so far.
    std::function<std::vector<std::string>(const std::vector<LogLine>&)> report;
};

}  // namespace simtool
