#include "cellkeeper_image.h"

#include <memory>

#include "board.h"
#include "firmware_value.h"
#include "png.h"
#include "scenario.h"
#include "screen.h"
#include "screen_png.h"

namespace simtool {

namespace {
// The image's variables that the profile reads, by name, in their types:
// INT16U para[256] and status[64], INT8U Led0ChargeStat, Led1ChargeStat and
// menu_ptr, volatile INT32U SoftTimer.
using Word = std::uint16_t;
using Byte = std::uint8_t;
}  // namespace

ImageProfile cellkeeper_profile() {
    ImageProfile image;
    image.name = "cellkeeper";
    // The bay's machines and LED byte, and what the firmware measured (status[0]
    // and status[1] of the bay's block, the current signed).
    image.state_columns = {"charge_state", "discharge_state", "led_mode", "measured_mV",
                           "measured_mA"};
    image.bay_state = [](sim::Board& board, int bay) -> std::vector<long> {
        const std::size_t block = bay == 0 ? 0 : 20;
        const auto slot = [&](std::size_t i) {
            return firmware_value<Word>(board, "status", block + i);
        };
        const Byte led =
            firmware_value<Byte>(board, bay == 0 ? "Led0ChargeStat" : "Led1ChargeStat");
        return {slot(7), slot(9), led, slot(0), static_cast<std::int16_t>(slot(1))};
    };
    // InitChargePara has run once the end voltage holds its start-up value.
    image.defaults_written = [](sim::Board& board) {
        return firmware_value<Word>(board, "para", 2) == 1850;
    };
    image.apply_setup = [](sim::Board& board, const BoardSetup& setup) {
        // Nothing in the image writes para[157] after start-up: the scenario's
        // choice of bay 1's charge method stands for the whole run.
        if (setup.bay1_charge_method)
            set_firmware_value(board, "para", 157, static_cast<Word>(*setup.bay1_charge_method));
    };
    // SysTick counts SoftTimer up every 500 us.
    image.preset_tick_counter = [](sim::Board& board, sim::Duration wraps_in) {
        const auto ticks = static_cast<std::uint32_t>(wraps_in / std::chrono::microseconds(500));
        // Written before the image runs: nothing else touches it, volatile or not.
        set_firmware_value(board, "SoftTimer", 0, static_cast<std::uint32_t>(0u - ticks));
    };
    image.at_start_screen = [](sim::Board& board) {
        return firmware_value<Byte>(board, "menu_ptr") == 0;
    };
    ImageProfile::Display display;
    display.changes = [](sim::Board& board) { return board.lcd().changes(); };
    display.text = [](sim::Board& board) { return sim::read_screen(board).text(); };
    display.png = [cache = std::make_shared<ScreenPngCache>()](sim::Board& board, int scale) {
        return cache->png(board.lcd(), scale);
    };
    display.lit = [](sim::Board& board, int x, int y) { return board.lcd().lit(x, y); };
    display.on_change = [](sim::Board& board, std::function<void()> listener) {
        board.lcd().add_change_listener(std::move(listener));
    };
    image.display = display;
    return image;
}

}  // namespace simtool
