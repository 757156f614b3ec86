// What the subcommands share beyond their options: the speed, the scenario of
// a live session without one, the serial line on a pseudo-terminal.
#include <cstdio>

#include "commands.h"
#include "duration.h"
#include "pty.h"
#include "runner.h"

namespace simtool {

// Drops one trailing x and requires the rest to be a number in full: "100x" gives 100, while
// "10xx" leaves an x over and is refused. Zero is refused as well, since 0 is the result that
// stands for "max"; so are NaN and anything above 1e7.
std::optional<double> parse_speed(std::string_view text) {
    if (text == "max") return 0.0;
    std::string digits(text);
    if (!digits.empty() && (digits.back() == 'x' || digits.back() == 'X')) digits.pop_back();
    try {
        std::size_t used = 0;
        const double speed = std::stod(digits, &used);
        if (used != digits.size() || !(speed > 0) || speed > 1e7) return std::nullopt;
        return speed;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<double> speed_option(const ToolContext& context, const std::string& text) {
    const auto speed = parse_speed(text);
    if (!speed) {
        std::fprintf(stderr, "%s: --speed %s: use 1x, 10x, 100x or max\n", context.tool.c_str(),
                     text.c_str());
    }
    return speed;
}

// Still carries an End event, which check_main for one expects of a scenario, but places it at
// kLongestRun, the same as the timeout.
Scenario open_ended() {
    Scenario s;
    s.file = "(no scenario)";
    Event end;
    end.number = 1;
    end.trigger = {TriggerKind::At, kLongestRun, {}, {}};
    end.action.kind = ActionKind::End;
    s.events.push_back(end);
    s.timeout = kLongestRun;
    return s;
}

std::unique_ptr<SerialPty> serial_pty_for(Runner& runner) {
    auto pty = std::make_unique<SerialPty>();
    std::printf("serial: %s\n", pty->path().c_str());
    // Without the flush, a program reading stdout through a pipe could wait for the path while it
    // sits in the buffer.
    std::fflush(stdout);
    // The listener holds a bare pointer, so the caller must keep the returned object alive for as
    // long as the runner can deliver bytes.
    runner.on_serial([p = pty.get()](const sim::SerialByte& b) { p->write(b.value); });
    return pty;
}

}  // namespace simtool
