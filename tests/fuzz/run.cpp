#include "run.h"

#include <functional>

#include "Key.h"
#include "board.h"
#include "rig.h"
#include "screen.h"
#include "script.h"
#include "simtool/cellkeeper_image.h"
#include "simtool/runner.h"
#include "watch.h"

namespace fuzz {

namespace {

using namespace std::chrono_literals;

class Runner {
public:
    Runner(const Scenario& scenario, const RunOptions& options)
        : scenario_(scenario),
          image_(simtool::cellkeeper_profile()),
          runner_(script(scenario), image_, options.image),
          board_(runner_.board()),
          watch_(board_) {
        runner_.check_throughout([this] { return watch_.check_often(); });
        for (int i = 0; i < sim::kAnalogInputs; ++i) {
            const auto input = static_cast<sim::AnalogInput>(i);
            idle_volts_[static_cast<std::size_t>(i)] =
                board_.analog().voltage(input, sim::Duration{0});
        }
    }

    Outcome go() {
        runner_.run_to_end();
        if (!watch_.failure() && watch_.check()) {
            if (board_.keypad().scans() < 2) {
                fail_liveness("the keypad was never scanned after start-up");
            } else {
                // A script that ran out of scans (a goto whose keys were not
                // scanned in time) ends there; the keys must still answer.
                quiet_and_answer();
            }
        }
        Outcome out;
        out.failure = watch_.failure();
        out.virtual_time = board_.now();
        out.serial_bytes = board_.usart1().bytes().size();
        out.serial = board_.usart1().text();
        out.trace_hash = trace_hash();
        return out;
    }

private:
    int slow() const { return scenario_.crystal_fails ? 9 : 1; }

    // Runs for d with the invariants checked at every tick and serial byte;
    // false once one is broken.
    bool run(sim::Duration d) {
        board_.run_until([this] { return !watch_.check_often(); }, d);
        return watch_.check();
    }
    // Runs until done holds; false if an invariant broke or done never came.
    bool until(const std::function<bool()>& done, sim::Duration timeout) {
        bool broken = false;
        const bool met = board_.run_until(
            [&] {
                if (!watch_.check_often()) {
                    broken = true;
                    return true;
                }
                return done();
            },
            timeout);
        if (broken || !watch_.check()) return false;
        return met;
    }

    bool tap_by_scans(sim::Key key) { return op_.tap(key, 1, kScanBound * slow()); }

    // A bay input goes back to its bay; the chip's own sensors to their idle value.
    void unhold(sim::AnalogInput input) {
        op_.release_input(input);
        if (input == sim::AnalogInput::ChipTemp || input == sim::AnalogInput::Vrefint)
            board_.analog().set_voltage(input, idle_volts_[static_cast<std::size_t>(input)]);
    }

    // Keys up, noise off, every input back to what drives it: then ESC held must
    // reach the start screen and ENTER open the main menu.
    void quiet_and_answer() {
        op_.release_all();
        board_.analog().set_noise(sim::AnalogNoise{});
        for (int i = 0; i < sim::kAnalogInputs; ++i) unhold(static_cast<sim::AnalogInput>(i));
        if (!run(100ms * slow())) return;
        op_.press(sim::Key::Esc);
        const bool back =
            until([this] { return image_.at_start_screen(board_); }, kAnswerBound * slow());
        op_.release(sim::Key::Esc);
        if (watch_.failure()) return;
        if (!back) {
            watch_.check();
            fail_liveness("ESC held for " + sim::format_time(kAnswerBound * slow()) +
                          " did not bring the menu back to the start screen");
            return;
        }
        if (!tap_by_scans(sim::Key::Enter)) {
            if (!watch_.failure()) fail_liveness("ENTER was not scanned within the bound");
            return;
        }
        // Let the line being sent finish (the exit line of a charge screen).
        if (!run(50ms * slow())) return;
        const sim::ScreenText screen = sim::read_screen(board_);
        if (screen.lines[0] != "===系统功能===")
            fail_liveness(
                "ENTER on the start screen did not open the main menu; the screen reads:\n" +
                screen.text());
        watch_.check_complete_lines();
    }

    std::uint64_t trace_hash() const {
        std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
        const auto mix = [&h](std::int64_t v) {
            for (int i = 0; i < 8; ++i) {
                h ^= static_cast<std::uint64_t>(v >> (8 * i)) & 0xFF;
                h *= 0x100000001b3ull;
            }
        };
        for (const sim::SerialByte& b : board_.usart1().bytes()) {
            mix(b.value);
            mix(b.start.count());
        }
        for (const sim::Timer* tim : {&board_.tim2(), &board_.tim3()})
            for (int ch = 1; ch <= 2; ++ch)
                for (const sim::DutyEvent& e : tim->duty_history(ch)) {
                    mix(e.compare);
                    mix(e.time.count());
                }
        for (const sim::PinEvent& e : board_.pin_history()) {
            mix(static_cast<std::int64_t>(e.pin.port) * 16 + e.pin.pin);
            mix(static_cast<char>(e.level));
            mix(e.time.count());
        }
        return h;
    }

    void fail_liveness(const std::string& message) { liveness_.emplace(message); }

public:
    sim::Board& board() { return board_; }
    std::optional<std::string> liveness_;

private:
    const Scenario& scenario_;
    const simtool::ImageProfile image_;
    simtool::Runner runner_;
    sim::Board& board_;
    Watch watch_;
    std::array<double, sim::kAnalogInputs> idle_volts_{};
    // The operator's rig, the invariants checked while it waits.
    rig::Operator op_{board_, [this](const std::function<bool()>& done, sim::Duration timeout) {
                          return until(done, timeout);
                      }};
};

}  // namespace

Outcome run(const Scenario& scenario, const RunOptions& options) {
    Runner runner(scenario, options);
    if (options.started) options.started(runner.board());
    Outcome out = runner.go();
    if (!out.failure && runner.liveness_)
        out.failure = "the 5 ms task stopped answering: " + *runner.liveness_;
    if (options.finished) options.finished(runner.board(), out);
    return out;
}

}  // namespace fuzz
