// `run SCENARIO --out DIR`: a scenario from a true reset to its end, and its
// outputs written (docs/simulator.md).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands.h"
#include "pacer.h"
#include "pty.h"
#include "recorder.h"
#include "run_debugger.h"
#include "runner.h"
#include "scenario.h"
#include "stop_signals.h"

namespace simtool {

namespace {

// The initial values are the command's defaults: the parser writes to these fields only for
// options given on the command line.
struct RunOptions {
    std::string scenario;
    std::string out;
    std::string speed = "max";
    bool serial_pty = false;
    bool no_plot = false;
    bool no_screens = false;
};

// Returns 0 for a run that ended well with all its outputs, 1 for a failed run or a plot that
// could not be drawn, 2 when the run cannot begin as asked, and 128 plus the signal's number when
// a signal stopped it.
int run_main(const RunOptions& o, const ToolContext& c) {
    const char* tool = c.tool.c_str();
    const auto speed = speed_option(c, o.speed);
    if (!speed) return 2;
    const Scenario scenario = load_scenario(o.scenario);
    Runner runner(scenario, c.image, c.elf);
    // Checked before the run begins, so that a long run does not end without its plot for want of
    // a program.
    if (!o.no_plot && find_program("gnuplot").empty()) {
        std::fprintf(stderr,
                     "%s: gnuplot is not installed (charge.png needs it): install "
                     "gnuplot-nox, or pass --no-plot\n",
                     tool);
        return 2;
    }
    // Caught before the debugger listens: a signal to a run waiting for gdb ends it.
    catch_stop_signals();
    // Declared after the runner and so destroyed before it: the destructor still calls into the
    // core, which belongs to the runner's board.
    Debugger debugger;
    const auto signalled = [] { return stop_signal() != 0; };
    if (c.gdb_port >= 0) debugger.attach(runner, c.gdb_port, c.gdb_wait, signalled);
    RecorderOptions options;
    options.plot = !o.no_plot;
    options.screens = !o.no_screens;
    Recorder recorder(runner, o.out, options);
    // Pacing waits at every trace sample and serial byte, and decides
    // nothing: the run is the run at max, only slower.
    runner.interrupt_when(signalled);
    Pacer pacer(*speed);
    // Without a speed above 0 no pacing listener is added and the run goes as fast as it can. Both
    // waits take signalled, so a signal need not sit out a long pause.
    if (*speed > 0) {
        pacer.anchor(runner.now());
        // Takes effect only because attach came first; with no debugger attached it does nothing.
        debugger.on_resume([&] { pacer.anchor(runner.now()); });
        runner.on_sample([&](sim::Duration t) { pacer.wait_until(t, signalled); });
        runner.on_serial([&](const sim::SerialByte& b) { pacer.wait_until(b.start, signalled); });
    }
    std::unique_ptr<SerialPty> pty;
    if (o.serial_pty) pty = serial_pty_for(runner);
    runner.run_to_end();
    // Looked at before recorder.finish, which would write the outputs, and before the run's own
    // verdict. SIGINT, number 2, gives exit status 130.
    if (const int signal = stop_signal(); signal != 0) {
        // The recorder's staging directory goes with it; DIR is as it was.
        std::fprintf(stderr, "%s: %s, %s; nothing written to %s\n", tool, strsignal(signal),
                     runner.result().reason.c_str(), o.out.c_str());
        return 128 + signal;
    }
    recorder.finish();
    const RunResult& result = runner.result();
    // Follows recorder.finish because the status reported to the debugger depends on whether the
    // plot was drawn, just as the tool's own exit status does.
    debugger.end(!result.ok || recorder.plot_error() ? 1 : 0);
    if (!result.ok) {
        std::fprintf(stderr, "%s: %s (outputs in %s)\n", tool, result.reason.c_str(),
                     o.out.c_str());
    }
    if (recorder.plot_error()) {
        std::fprintf(stderr, "%s: %s; charge.png not drawn, every other output is in %s\n", tool,
                     recorder.plot_error()->c_str(), o.out.c_str());
    }
    if (!result.ok || recorder.plot_error()) return 1;
    std::printf("%s: %s; outputs in %s\n", tool, result.reason.c_str(), o.out.c_str());
    return 0;
}

}  // namespace

Command add_run_command(CLI::App& app, ToolContext& context) {
    // Parsing takes place after this function has returned, and the parser keeps references to
    // these fields. The returned command's lambda shares ownership and keeps them alive; context
    // is held by reference and must outlive the command.
    auto o = std::make_shared<RunOptions>();
    auto* run = app.add_subcommand(
        "run", "Run a scenario from a true reset to its end and write its outputs");
    run->add_option("scenario", o->scenario, "Scenario file (TOML, see docs/scenarios.md)")
        ->required();
    run->add_option("--out,-o", o->out, "Output directory (replaced as a whole when the run ends)")
        ->required();
    run->add_option("--speed", o->speed,
                    "Virtual seconds per wall second: 1x, 10x, 100x, ... or max")
        ->capture_default_str();
    run->add_flag("--serial-pty", o->serial_pty,
                  "Also send USART1's output to a pseudo-terminal (its path is printed)");
    run->add_flag("--no-plot", o->no_plot, "Do not draw charge.png (needs no gnuplot)");
    run->add_flag("--no-screens", o->no_screens, "Do not write a PNG per display change");
    context.add_image_option(run);
    context.add_gdb_options(run);
    return {run, [o, &context] { return run_main(*o, context); }};
}

}  // namespace simtool
