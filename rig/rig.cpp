/*
 * Works the simulated board from outside and reads back what it puts out. Waits go through
 * run_until_, which may be the caller's own runner, and count as failed once the board reports a
 * fault. Key taps are paced by the keypad's scan counter rather than by fixed times. Serial bytes
 * pass through LineSplitter to become timed lines, while LED and PWM readings find their pins and
 * channels in the netlist's bay wiring.
 */
#include "rig.h"

namespace rig {

std::string Line::bare() const {
    std::string out = text;
    // The order matters: "ok\r\n" loses its '\n' first, which brings the '\r' to the end.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
}

const Line* LineSplitter::feed(const sim::SerialByte& byte) {
    if (open_.text.empty()) open_.start = byte.start;
    open_.text.push_back(static_cast<char>(byte.value));
    open_.end = byte.end;
    if (byte.value != '\n') return nullptr;
    // The caller gets a pointer to done_, which the next completed line overwrites, so a line to
    // be kept must be copied, as split_lines does.
    done_ = std::move(open_);
    open_ = Line{};
    return &done_;
}

std::vector<Line> split_lines(const std::vector<sim::SerialByte>& bytes, std::size_t from) {
    std::vector<Line> lines;
    LineSplitter splitter;
    for (std::size_t i = from; i < bytes.size(); ++i)
        if (const Line* line = splitter.feed(bytes[i])) lines.push_back(*line);
    // An unfinished last line stays in the splitter and is dropped.
    return lines;
}

double pin_volts(int mV) {
    // Rounds up to the first code that is not below mV. For 1000 mV that is 1242, about 1000.6 mV;
    // code 1241 would be about 999.8 mV and truncate to 999.
    const int code = (mV * 4096 + 3299) / 3300;
    return code * 3.3 / 4096;
}

Operator::Operator(sim::Board& board, RunUntil run_until)
    : board_(board), run_until_(std::move(run_until)) {
    if (!run_until_) {
        run_until_ = [this](const std::function<bool()>& done, Duration timeout) {
            return board_.run_until(done, timeout);
        };
    }
}

bool Operator::run(Duration d) {
    // The condition never holds, so the full duration passes and only a fault makes the result
    // false.
    run_until_([] { return false; }, d);
    return !board_.fault();
}

bool Operator::run_until(const std::function<bool()>& done, Duration timeout) {
    return run_until_(done, timeout) && !board_.fault();
}

bool Operator::scans(int n, Duration timeout) {
    const int target = board_.keypad().scans() + n;
    return run_until([&] { return board_.keypad().scans() >= target; }, timeout);
}

bool Operator::tap(Key key, int times, Duration timeout) {
    for (int i = 0; i < times; ++i) {
        press(key);
        const bool reported = scans(2, timeout);
        // Let go before the result is looked at, so that a timeout leaves no key down.
        release(key);
        if (!reported || !scans(1, timeout)) return false;
    }
    return true;
}

bool Operator::tap(const std::vector<Key>& keys, Duration timeout) {
    for (const Key key : keys)
        if (!tap(key, 1, timeout)) return false;
    return true;
}

void Operator::hold(Key key, Duration length) {
    board_.keypad().hold(key, board_.now(), board_.now() + length);
}

std::vector<Line> Operator::lines(std::size_t from) const {
    return split_lines(board_.usart1().bytes(), from);
}

namespace {
const sim::netlist::BayWiring& wiring(int bay) {
    // A bay number out of range, negative ones included, throws from at().
    return sim::netlist::kBays.at(static_cast<std::size_t>(bay));
}
}  // namespace

Led led_of(const sim::Board& board, int bay) {
    // The LEDs are active low: a pin at Low lights its colour.
    return {board.level(wiring(bay).red_led) == sim::Level::Low,
            board.level(wiring(bay).green_led) == sim::Level::Low};
}

Led Operator::led(int bay) const { return led_of(board_, bay); }

std::uint32_t Operator::charge_duty(int bay) const {
    return board_.pwm_timer(wiring(bay).charge.timer).compare(wiring(bay).charge.channel);
}

std::uint32_t Operator::discharge_duty(int bay) const {
    return board_.pwm_timer(wiring(bay).discharge.timer).compare(wiring(bay).discharge.channel);
}

}  // namespace rig
