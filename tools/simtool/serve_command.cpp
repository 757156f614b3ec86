// `serve [SCENARIO]`: the charger in a browser, a live page of the board and
// its HTTP API (docs/simulator.md).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "commands.h"
#include "run_debugger.h"
#include "runner.h"
#include "scenario.h"
#include "serve.h"

namespace simtool {

namespace {

// Filled in by CLI11 as it parses. The speed stays text here; serve.speed is set from it only in
// serve_main.
struct ServeCommandOptions {
    std::string scenario;
    std::string speed = "1x";
    ServeOptions serve;
};

// Returns 2 if the speed is bad or the server cannot listen, otherwise 0 or 1 by the run's result.
int serve_main(const ServeCommandOptions& o, const ToolContext& c) {
    Debugger debugger;
    const auto speed = speed_option(c, o.speed);
    if (!speed) return 2;
    const Scenario scenario = o.scenario.empty() ? open_ended() : load_scenario(o.scenario);
    Runner runner(scenario, c.image, c.elf);
    ServeOptions options = o.serve;
    options.speed = *speed;
    // A negative port means no debugger was asked for. Attaching comes before run_serve, which
    // returns only once serving is over.
    if (c.gdb_port >= 0) debugger.attach(runner, c.gdb_port, c.gdb_wait, serve_stopping);
    const int status = run_serve(runner, options);
    debugger.end(status);
    // At status 2 the server never started and run_serve has already printed why, so there is no
    // result to report.
    if (status != 2) std::printf("%s: %s\n", c.tool.c_str(), runner.result().reason.c_str());
    return status;
}

}  // namespace

Command add_serve_command(CLI::App& app, ToolContext& context) {
    // CLI11 keeps references to these fields and writes them during parsing, after this function
    // has returned. The lambda returned below then holds the last owner, so the Command must be
    // kept until parsing is done; context is captured by reference and must outlive it too.
    auto o = std::make_shared<ServeCommandOptions>();
    auto* serve = app.add_subcommand(
        "serve", "The charger in a browser: a live page of the board and its HTTP API");
    serve->add_option("scenario", o->scenario,
                      "Scenario for the board, the cells and timed events (optional)");
    serve
        ->add_option("--speed", o->speed,
                     "Virtual seconds per wall second: 1x, 10x, 100x, ... or max")
        ->capture_default_str();
    serve->add_option("--port", o->serve.port, "TCP port; 0 picks a free one")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    serve
        ->add_option("--listen", o->serve.listen,
                     "Address to listen on; anything but 127.0.0.1 lets other machines "
                     "work the charger")
        ->capture_default_str();
    serve->add_option(
        "--allow-host", o->serve.allow_hosts,
        "A host name the server answers to besides its addresses and localhost (the name "
        "other machines reach it by); may be given more than once");
    context.add_image_option(serve);
    context.add_gdb_options(serve);
    return {serve, [o, &context] { return serve_main(*o, context); }};
}

}  // namespace simtool
