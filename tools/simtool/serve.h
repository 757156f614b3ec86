// The charger in a browser: an HTTP server with one live page of the board (the
// LCD, the LEDs, the keys, the bays, the serial log, a plot) and the small API
// the page uses, which scripts can use as well (docs/simulator.md).
#pragma once

#include <string>
#include <vector>

#include "runner.h"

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

// True once the server has been asked to stop: a wait for the debugger gives up.
bool serve_stopping();

}  // namespace simtool
