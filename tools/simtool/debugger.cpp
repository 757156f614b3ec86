/*
 * Connects a run's emulated core to a gdb server and, in a live run, puts a hook between the two
 * that announces halts and forwards them. attach keeps the core for end, which closes the session
 * with the exit code.
 */
#include "debugger.h"

#include "arm_core.h"

namespace simtool {

namespace {

// Shows the debugger's halts in the live view while they last.
class ShownHalts final : public sim::DebugHooks {
public:
    ShownHalts(sim::DebugHooks& server, const std::function<void(const std::string&)>& show)
        : server_(server), show_(show) {}
    sim::ResumeAction halted(sim::DebugTarget& target, const sim::StopEvent& why) override {
        if (show_ && why.reason != sim::StopEvent::Reason::Finished) show_("halted (gdb)");
        return server_.halted(target, why);
    }
    bool interrupt_requested() override { return server_.interrupt_requested(); }

private:
    sim::DebugHooks& server_;
    // A reference to the Debugger's own callback, so that object must outlive this one.
    const std::function<void(const std::string&)>& show_;
};

}  // namespace

// The runner must be on the emulated core, as the pointer is used without a test; tool_main
// refuses --gdb without an image.
void Debugger::attach(Runner& runner, int port, bool wait, bool live) {
    core = runner.board().arm_core();
    sim::DebugHooks& server = core->serve_gdb(port, wait);
    if (!live) return;
    shown = std::make_unique<ShownHalts>(server, show);
    core->attach_debugger(*shown);
}

void Debugger::end(int exit_code) {
    if (core != nullptr) core->end_debugging(exit_code);
    // Cleared so that a second call does nothing.
    core = nullptr;
}

}  // namespace simtool
