/*
 * Models the key contacts as spans of virtual time and answers, when the column port asks, which
 * columns are pulled low. Presses, releases and holds only edit the span lists; changed() then
 * recomputes the all-up moment, refreshes the columns and notifies the scheduler. The moment has
 * to come first, because column_drive relies on it to skip the search. Row edges arrive through
 * pin_changed, which counts scans and refreshes the columns as well.
 */
#include "keypad.h"

#include <algorithm>

namespace sim {

namespace {
// Indexed by the numeric value of Key, so the order must follow the enum.
constexpr std::array<std::string_view, kAllKeys.size()> kNames{"ESC",  "ENTER", "RIGHT",
                                                               "LEFT", "DOWN",  "UP"};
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

Keypad::Keypad(Scheduler& scheduler, const PinLevels& rows, Gpio& columns,
               const KeypadWiring& wiring)
    : scheduler_(scheduler), rows_(rows), columns_(columns), wiring_(wiring) {
    std::uint16_t pins = 0;
    for (const PinId column : wiring_.columns) pins |= static_cast<std::uint16_t>(1u << column.pin);
    columns_.set_external_drive([this](int pin) { return column_drive(pin); }, pins);
}

std::optional<Level> Keypad::column_drive(int pin) const {
    // Works because the columns sit on consecutive pins: with columns[0] on pin 5, pin 7 is column
    // 2 and pin 8 is none.
    const int column = pin - wiring_.columns[0].pin;
    if (column < 0 || column >= static_cast<int>(wiring_.columns.size())) return std::nullopt;
    const Duration now = scheduler_.now();
    if (now >= all_up_from_) return std::nullopt;
    for (Key key : kAllKeys) {
        const KeyPosition at = wiring_.keys[index(key)];
        // The contact only passes on what its row carries; the rows are push-pull
        // outputs, so a second key on the same column cannot lead a low level
        // round to another row.
        if (at.column == column && is_down(key, now) &&
            rows_.level(wiring_.rows[static_cast<std::size_t>(at.row)]) == Level::Low) {
            return Level::Low;
        }
    }
    return std::nullopt;
}

void Keypad::pin_changed(const PinEvent& event) {
    if (event.pin == wiring_.rows[1]) {
        // Only a Low to High edge counts; a first rise from the initial Z is no scan.
        if (row1_level_ == Level::Low && event.level == Level::High) {
            ++scans_;
            scan_times_.push_back(event.time);
        }
        row1_level_ = event.level;
    }
    // A row edge changes what the columns carry; the input register is computed
    // when read, this only keeps the recorded column levels in step.
    if (event.pin == wiring_.rows[0] || event.pin == wiring_.rows[1]) columns_.refresh();
}

void Keypad::note_spans() {
    // Rebuilt from zero, since release can shorten the span that held the maximum.
    all_up_from_ = Duration{0};
    for (const auto& spans : spans_)
        for (const Span& span : spans) all_up_from_ = std::max(all_up_from_, span.until);
}

void Keypad::changed() {
    note_spans();
    columns_.refresh();
    scheduler_.notify();
}

void Keypad::press(Key key) {
    if (is_down(key)) return;
    spans_[index(key)].push_back({scheduler_.now(), kOpen});
    changed();
}

void Keypad::release(Key key) {
    const Duration now = scheduler_.now();
    for (Span& span : spans_[index(key)]) {
        // Spans yet to start are kept. One pressed and released at the same instant becomes empty
        // and never reads as down.
        if (span.from <= now && now < span.until) span.until = now;
    }
    changed();
}

void Keypad::release_all() {
    for (Key key : kAllKeys) release(key);
}

void Keypad::hold(Key key, Duration from, Duration until) {
    // An empty or reversed span could never be down.
    if (until <= from) return;
    spans_[index(key)].push_back({from, until});
    changed();
}

bool Keypad::is_down(Key key, Duration at) const {
    const auto& spans = spans_[index(key)];
    return std::any_of(spans.begin(), spans.end(),
                       [at](const Span& span) { return span.from <= at && at < span.until; });
}

bool Keypad::is_down(Key key) const { return is_down(key, scheduler_.now()); }

}  // namespace sim
