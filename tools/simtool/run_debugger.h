// The debugger of a run on the emulated core, from --gdb: shared by run,
// interactive and serve.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace sim {
class ArmCore;
}

namespace simtool {

class Runner;
class ToolHalts;

struct Debugger {
    // What the live view shows while a halt lasts ("halted (gdb)").
    std::function<void(const std::string&)> show;

    // give_up: while it holds, a wait for the debugger ends (a signal to the tool).
    void attach(Runner& runner, int port, bool wait, const std::function<bool()>& give_up);
    // Called each time the core runs again after a halt.
    void on_resume(std::function<void()> resumed);
    // Ends the debugger's session with the run's exit status.
    void end(int exit_code);

    Debugger();
    Debugger(const Debugger&) = delete;
    Debugger& operator=(const Debugger&) = delete;
    // A run left by an error or a signal has no verdict: not a success.
    ~Debugger();

private:
    std::unique_ptr<ToolHalts> halts_;
    sim::ArmCore* core_ = nullptr;
};

}  // namespace simtool
