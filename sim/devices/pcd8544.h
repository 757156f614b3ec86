// The PCD8544 controller of the 84 x 48 LCD module: its serial interface fed by
// SPI2, the data/command, reset and chip-enable lines read from the pins, the
// basic and extended instruction sets and the 504 bytes of display memory.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fault_sink.h"
#include "gpio.h"
#include "spi.h"
#include "virtual_time.h"

namespace sim {

// A byte the controller took, with the level of its data/command line.
struct LcdByte {
    std::uint8_t value;
    bool data;      // D/C high: display data; low: a command
    Duration time;  // the eighth bit, when the controller samples D/C
    friend bool operator==(const LcdByte& a, const LcdByte& b) {
        return a.value == b.value && a.data == b.data;
    }
};

struct LcdPins {
    PinId data_command;  // high: data
    PinId reset;         // active low
    PinId enable;        // chip enable, active low
};

class Pcd8544 {
public:
    static constexpr int kColumns = 84;
    static constexpr int kBanks = 6;
    static constexpr int kWidth = kColumns;
    static constexpr int kHeight = kBanks * 8;
    // The fastest serial clock the controller accepts.
    static constexpr double kMaxClockHz = 4.0e6;

    // What display control selects.
    enum class Mode { Blank, Normal, AllOn, Inverse };

    Pcd8544(FaultSink& faults, const PinLevels& levels, Spi& spi, LcdPins pins);
    Pcd8544(const Pcd8544&) = delete;
    Pcd8544& operator=(const Pcd8544&) = delete;

    // Wired by the board: every level change of a pin, every completed frame.
    void pin_changed(const PinEvent& event);
    void receive(const SpiFrame& frame);

    // Display memory, bit 0 of a byte at the top of its bank.
    std::uint8_t memory(int column, int bank) const {
        return ram_[static_cast<std::size_t>(bank * kColumns + column)];
    }
    const std::array<std::uint8_t, kColumns * kBanks>& memory() const { return ram_; }
    bool pixel(int x, int y) const { return (memory(x, y / 8) >> (y % 8) & 1) != 0; }
    // What the glass shows at a pixel: memory through the display mode, nothing in
    // power-down.
    bool lit(int x, int y) const;

    bool in_reset() const { return reset_ == Level::Low; }
    bool power_down() const { return power_down_; }
    bool extended() const { return extended_; }
    bool vertical() const { return vertical_; }
    Mode mode() const { return mode_; }
    int vop() const { return vop_; }
    int temperature_coefficient() const { return tc_; }
    int bias() const { return bias_; }
    int x() const { return x_; }
    int y() const { return y_; }

    // Every byte taken, in order; bytes sent in reset or with chip enable high
    // are not in it (they are counted in ignored_bytes()).
    const std::vector<LcdByte>& log() const { return log_; }
    void clear_log() { log_.clear(); }
    std::size_t ignored_bytes() const { return ignored_; }

    // Counts every change of what the display shows (memory or display state).
    std::uint64_t changes() const { return changes_; }
    void add_change_listener(std::function<void()> listener) {
        change_listeners_.push_back(std::move(listener));
    }

    // The display as text: two pixel rows per line in Unicode half blocks, in a frame.
    std::string block_text() const;

    // The module's supply went away with the board's: display memory is lost (0
    // when it comes back) and the controller is as after a reset pulse.
    void power_off() {
        ram_.fill(0);
        reset_state();
    }

private:
    void take(std::uint8_t byte, bool data, Duration at);
    void command(std::uint8_t byte);
    void reset_state();
    void changed();
    void fault(const std::string& message);

    FaultSink& faults_;
    Spi& spi_;
    LcdPins pins_;
    // The lines as the controller last saw them; updated only after the frames
    // that ended before a change have been taken.
    Level data_command_, reset_, enable_;
    Duration control_changed_{0};  // last change of reset or chip enable

    std::array<std::uint8_t, kColumns * kBanks> ram_{};
    bool power_down_ = true, extended_ = false, vertical_ = false;
    Mode mode_ = Mode::Blank;
    int vop_ = 0, tc_ = 0, bias_ = 0, x_ = 0, y_ = 0;

    std::vector<LcdByte> log_;
    std::size_t ignored_ = 0;
    std::uint64_t changes_ = 0;
    std::vector<std::function<void()>> change_listeners_;
};

}  // namespace sim
