// `interactive [SCENARIO]`: the charger in this terminal, true to virtual time
// (docs/simulator.md).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "commands.h"
#include "live_view.h"
#include "pty.h"
#include "run_debugger.h"
#include "runner.h"
#include "scenario.h"
#include "stop_signals.h"

namespace simtool {

namespace {

struct InteractiveOptions {
    std::string scenario;
    std::string speed = "1x";
    bool serial_pty = false;
};

// Returns 2 when the speed or the terminal is refused, before a scenario is loaded; otherwise the
// status of run_live, 0 or 1.
int interactive_main(const InteractiveOptions& o, const ToolContext& c) {
    const auto speed = speed_option(c, o.speed);
    if (!speed) return 2;
    if (!isatty(STDIN_FILENO)) {
        std::fprintf(stderr, "%s: interactive needs a terminal on standard input\n",
                     c.tool.c_str());
        return 2;
    }
    const Scenario scenario = o.scenario.empty() ? open_ended() : load_scenario(o.scenario);
    Runner runner(scenario, c.image, c.elf);
    // Declared after the runner, so it is destroyed before it. If the live view throws, its
    // destructor ends the session with status 1.
    Debugger debugger;
    if (c.gdb_port >= 0)
        debugger.attach(runner, c.gdb_port, c.gdb_wait, [] { return stop_signal() != 0; });
    // Stays null without --serial-pty. The live view gets just the raw pointer, so this owner must
    // last until run_live returns.
    std::unique_ptr<SerialPty> pty;
    if (o.serial_pty) pty = serial_pty_for(runner);
    LiveOptions options;
    options.speed = *speed;
    options.pty = pty.get();
    // run_live fills this in with its own drawing function and clears it again before it returns.
    options.show_state = &debugger.show;
    const int status = run_live(runner, options);
    debugger.end(status);
    std::printf("%s: %s\n", c.tool.c_str(), runner.result().reason.c_str());
    return status;
}

}  // namespace

Command add_interactive_command(CLI::App& app, ToolContext& context) {
    // Shared with the callback below, because the parser writes into these fields after this
    // function has returned. The context is held by reference and must outlive the command.
    auto o = std::make_shared<InteractiveOptions>();
    auto* live =
        app.add_subcommand("interactive", "The charger in this terminal, true to virtual time");
    live->add_option("scenario", o->scenario,
                     "Scenario for the board, the cells and timed events (optional)");
    live->add_option("--speed", o->speed,
                     "Virtual seconds per wall second: 1x, 10x, 100x, ... or max")
        ->capture_default_str();
    live->add_flag("--serial-pty", o->serial_pty,
                   "Also send USART1's output to a pseudo-terminal (its path is printed)");
    context.add_image_option(live);
    context.add_gdb_options(live);
    return {live, [o, &context] { return interactive_main(*o, context); }};
}

}  // namespace simtool
