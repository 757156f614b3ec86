// The charger in a browser: an HTTP server with one live page of the board (the
// LCD, the LEDs, the keys, the bays, the serial log, a plot) and the small API
// the page uses, which scripts can use as well (docs/simulator.md).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runner.h"

namespace CLI {
class App;
}

namespace simtool {

struct ServeOptions {
    double speed = 1;  // 0: as fast as possible
    std::string listen = "127.0.0.1";
    int port = 8023;  // 0: any free port
    // Names the server answers to besides its addresses and the loopback names.
    std::vector<std::string> allow_hosts;
};

// Serves until SIGINT or SIGTERM; the exit status.
int run_serve(Runner& runner, const ServeOptions& options);

// The serve subcommand of a tool's command line.
struct ServeCommand {
    CLI::App* app = nullptr;
    std::string scenario;
    std::string speed = "1x";
    ServeOptions options;
    // --gdb: attaches the debugger to the run's core before it starts, ends its
    // session with the run's exit status.
    std::function<void(Runner&)> attach_debugger;
    std::function<void(int)> end_debugging;
};
// True once the server has been asked to stop: a wait for the debugger gives up.
bool serve_stopping();
void add_serve_command(CLI::App& app, ServeCommand& command);
// elf: the ARM image to run on the emulated core, or empty for the host compile.
int serve_main(const ServeCommand& command, const ImageProfile& image, const std::string& tool,
               const std::string& elf);

}  // namespace simtool
