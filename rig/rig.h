// The operator's rig: the virtual board as a person at the bench works it and a
// logic analyser watches it. Keys are tapped, pressed, held and released; cells
// go in and out; inputs are held at voltages; the serial log is read as lines
// with their times, the screen as text, each bay's LED and PWM outputs as they
// are. Nothing here calls into the firmware or reads its variables: the same rig
// drives any image the board runs.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "analog.h"
#include "board.h"
#include "cell.h"
#include "keypad.h"
#include "netlist.h"
#include "screen.h"
#include "usart.h"

namespace rig {

using sim::Duration;
using sim::Key;

// A bay's two-colour LED as it shows: red, green, both (orange) or dark.
struct Led {
    bool red = false;
    bool green = false;
    friend bool operator==(const Led&, const Led&) = default;
};

// A bay's LED as the board's pins (netlist.h) light it.
Led led_of(const sim::Board& board, int bay);

// One line of the serial log, as it was sent.
struct Line {
    std::string text;  // the bytes, its line end ("\r\n" or "\n") included
    Duration start;    // its first byte's start bit began
    Duration end;      // its last byte's stop bit ended
    // The text without its line end.
    std::string bare() const;
};

// Cuts a stream of serial bytes into lines at each '\n'.
class LineSplitter {
public:
    // The line this byte completes, if it does.
    const Line* feed(const sim::SerialByte& byte);
    // What came after the last line end.
    const std::string& open() const { return open_.text; }

private:
    Line open_;
    Line done_;
};

// Every complete line of the bytes from `from` on.
std::vector<Line> split_lines(const std::vector<sim::SerialByte>& bytes, std::size_t from = 0);

// The lowest pin voltage that the 12-bit ADC (3.3 V full scale) reads back as `mV`.
double pin_volts(int mV);

class Operator {
public:
    // How the rig lets the board run until `done` holds: the board's own
    // run_until, or one that checks more at every tick and serial byte (the
    // fuzzer's invariants). True when `done` held.
    using RunUntil = std::function<bool(const std::function<bool()>& done, Duration timeout)>;

    explicit Operator(sim::Board& board, RunUntil run_until = {});

    sim::Board& board() { return board_; }

    bool run(Duration d);
    bool run_until(const std::function<bool()>& done, Duration timeout);
    // Until the keypad has been scanned n more times (within `timeout`).
    bool scans(int n, Duration timeout = std::chrono::seconds(10));

    // A finger that watches the screen: the key held until the second scan has
    // reported it, then let go for one more scan, so the pass that took it has
    // drawn its screen on return. False if the scans did not come in time.
    bool tap(Key key, int times = 1, Duration timeout = std::chrono::seconds(10));
    bool tap(const std::vector<Key>& keys, Duration timeout = std::chrono::seconds(10));
    void press(Key key) { board_.keypad().press(key); }
    void release(Key key) { board_.keypad().release(key); }
    void release_all() { board_.keypad().release_all(); }
    // Down from now for `length`, while the board runs on.
    void hold(Key key, Duration length);

    void insert(int bay, const sim::Cell& cell) { board_.bay(bay).insert(cell); }
    void remove(int bay) { board_.bay(bay).remove(); }
    bool occupied(int bay) const { return board_.bay(bay).occupied(); }

    // An input held at a voltage from outside, and let go again.
    void hold_input(sim::AnalogInput input, double volts) { board_.hold_input(input, volts); }
    void release_input(sim::AnalogInput input) { board_.release_input(input); }

    // Every complete line logged so far (from byte `from` of the log on).
    std::vector<Line> lines(std::size_t from = 0) const;
    // What the display shows, as the screen reader reads it (inline: the reader
    // matches the charger's glyphs, which an image without a display lacks).
    std::array<std::string, 3> screen() { return sim::read_screen(board_).lines; }
    Led led(int bay) const;
    // The compare values in effect on the bay's PWM outputs.
    std::uint32_t charge_duty(int bay) const;
    std::uint32_t discharge_duty(int bay) const;

private:
    sim::Board& board_;
    RunUntil run_until_;
};

}  // namespace rig
