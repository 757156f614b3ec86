#include "keypad.h"

#include <algorithm>

#include "board.h"
#include "netlist.h"

namespace sim {

namespace {
constexpr std::array<std::string_view, kAllKeys.size()> kNames{"ESC",  "ENTER", "RIGHT",
                                                               "LEFT", "DOWN",  "UP"};
constexpr const netlist::KeypadWiring& kWiring = netlist::kKeypad;
static_assert(kWiring.keys.size() == kAllKeys.size());
constexpr Port kColumnPort = kWiring.columns[0].port;
constexpr Duration kOpen = Duration::max();

std::size_t index(Key key) { return static_cast<std::size_t>(key); }
}  // namespace

std::string_view key_name(Key key) { return kNames[index(key)]; }

std::optional<Key> key_from_name(std::string_view name) {
    for (Key key : kAllKeys) {
        if (kNames[index(key)] == name) return key;
    }
    return std::nullopt;
}

Keypad::Keypad(Board& board) : board_(board) {
    board_.gpio(kColumnPort).set_external_drive([this](int pin) { return column_drive(pin); });
    board_.add_pin_listener([this](const PinEvent& event) { on_pin(event); });
}

std::optional<Level> Keypad::column_drive(int pin) const {
    const int column = pin - kWiring.columns[0].pin;
    if (column < 0 || column >= static_cast<int>(kWiring.columns.size())) return std::nullopt;
    const Duration now = board_.now();
    for (Key key : kAllKeys) {
        const netlist::KeyPosition at = kWiring.keys[index(key)];
        // The contact only passes on what its row carries; the rows are push-pull
        // outputs, so a second key on the same column cannot lead a low level
        // round to another row.
        if (at.column == column && is_down(key, now) &&
            board_.level(kWiring.rows[static_cast<std::size_t>(at.row)]) == Level::Low) {
            return Level::Low;
        }
    }
    return std::nullopt;
}

void Keypad::on_pin(const PinEvent& event) {
    if (event.pin == kWiring.rows[1]) {
        if (row1_level_ == Level::Low && event.level == Level::High) {
            ++scans_;
            scan_times_.push_back(event.time);
        }
        row1_level_ = event.level;
    }
    // A row edge changes what the columns carry; the input register is computed
    // when read, this only keeps the recorded column levels in step.
    if (event.pin == kWiring.rows[0] || event.pin == kWiring.rows[1])
        board_.gpio(kColumnPort).refresh();
}

void Keypad::changed() {
    board_.gpio(kColumnPort).refresh();
    board_.notify();
}

void Keypad::press(Key key) {
    if (is_down(key)) return;
    spans_[index(key)].push_back({board_.now(), kOpen});
    changed();
}

void Keypad::release(Key key) {
    const Duration now = board_.now();
    for (Span& span : spans_[index(key)]) {
        if (span.from <= now && now < span.until) span.until = now;
    }
    changed();
}

void Keypad::release_all() {
    for (Key key : kAllKeys) release(key);
}

void Keypad::hold(Key key, Duration from, Duration until) {
    if (until <= from) return;
    spans_[index(key)].push_back({from, until});
    changed();
}

bool Keypad::is_down(Key key, Duration at) const {
    const auto& spans = spans_[index(key)];
    return std::any_of(spans.begin(), spans.end(),
                       [at](const Span& span) { return span.from <= at && at < span.until; });
}

bool Keypad::is_down(Key key) const { return is_down(key, board_.now()); }

}  // namespace sim
