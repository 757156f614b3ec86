// The six-key matrix of the front panel (as the board wires it): two rows that
// the firmware drives, three columns with pull-ups that it reads. A pressed key
// connects its row to its column, so a column reads low only while the row of a
// key that is down on it is driven low.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "gpio.h"
#include "scheduler.h"
#include "virtual_time.h"

namespace sim {

// The keys by the names on the panel; the order is the firmware's code order,
// ESC first.
enum class Key : std::uint8_t { Esc, Enter, Right, Left, Down, Up };

inline constexpr std::array<Key, 6> kAllKeys{Key::Esc,  Key::Enter, Key::Right,
                                             Key::Left, Key::Down,  Key::Up};

// "ESC", "ENTER", "RIGHT", "LEFT", "DOWN", "UP": the names scenarios and tools use.
std::string_view key_name(Key key);
std::optional<Key> key_from_name(std::string_view name);

// How the matrix hangs on the chip: the rows the firmware drives, the columns
// it reads (pulled up, on one port, in consecutive pins), and where each key
// sits, in the order of Key.
struct KeyPosition {
    int row;
    int column;
};
struct KeypadWiring {
    std::array<PinId, 2> rows;
    std::array<PinId, 3> columns;
    std::array<KeyPosition, kAllKeys.size()> keys;
};

class Keypad {
public:
    // columns: the port the columns are on; rows: where the rows' levels are read.
    Keypad(Scheduler& scheduler, const PinLevels& rows, Gpio& columns, const KeypadWiring& wiring);
    Keypad(const Keypad&) = delete;
    Keypad& operator=(const Keypad&) = delete;

    // From now until release (or for good).
    void press(Key key);
    void release(Key key);
    void release_all();
    // Down during [from, until) of virtual time, in the past or the future of the
    // board's clock; several spans of one key may overlap.
    void hold(Key key, Duration from, Duration until);

    bool is_down(Key key, Duration at) const;
    bool is_down(Key key) const;

    // Completed scans, counted as rising edges of row 1: every scan of the
    // matrix ends by releasing that row, and nothing else drives it.
    int scans() const { return scans_; }
    // Virtual time at which each completed scan ended.
    const std::vector<Duration>& scan_times() const { return scan_times_; }
    void forget_scan_times() { scan_times_.clear(); }

    // Wired by the board: every level change of a pin.
    void pin_changed(const PinEvent& event);

private:
    struct Span {
        Duration from;
        Duration until;
    };
    std::optional<Level> column_drive(int pin) const;
    void changed();

    Scheduler& scheduler_;
    const PinLevels& rows_;
    Gpio& columns_;
    KeypadWiring wiring_;
    std::array<std::vector<Span>, kAllKeys.size()> spans_;
    // From this moment on no key is down: the columns are asked at every read of
    // their port, nearly always with every key up.
    Duration all_up_from_{0};
    void note_spans();
    int scans_ = 0;
    std::vector<Duration> scan_times_;
    Level row1_level_ = Level::Z;
};

}  // namespace sim
