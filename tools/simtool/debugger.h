// The debugger of a run on the emulated core, from --gdb: its GDB server, the
// halts shown in the live view while they last, and the session ended with the
// run's exit status.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "debug.h"
#include "runner.h"

namespace simtool {

struct Debugger {
    std::unique_ptr<sim::DebugHooks> shown;
    std::function<void(const std::string&)> show;
    sim::ArmCore* core = nullptr;

    void attach(Runner& runner, int port, bool wait, bool live);
    void end(int exit_code);
    // A run left by an error or a signal has no verdict: not a success.
    ~Debugger() { end(1); }
};

}  // namespace simtool
