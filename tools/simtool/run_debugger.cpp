#include "run_debugger.h"

#include "arm_core.h"
#include "debug.h"
#include "gdb_server.h"
#include "runner.h"

namespace simtool {

// What the tool does around the debugger's halts: shows them in the live view
// while they last, and re-anchors the pacing when the core runs again, so a run
// at 1x goes on at 1x after a halt instead of racing to make up the time.
class ToolHalts final : public sim::DebugHooks {
public:
    explicit ToolHalts(sim::DebugHooks& server) : server_(server) {}
    sim::ResumeAction halted(sim::DebugTarget& target, const sim::StopEvent& why) override {
        const bool finished = why.reason == sim::StopEvent::Reason::Finished;
        if (show && !finished) show("halted (gdb)");
        const sim::ResumeAction action = server_.halted(target, why);
        if (resumed && !finished) resumed();
        return action;
    }
    bool interrupt_requested() override { return server_.interrupt_requested(); }

    std::function<void(const std::string&)> show;
    std::function<void()> resumed;

private:
    sim::DebugHooks& server_;
};

Debugger::Debugger() = default;

Debugger::~Debugger() { end(1); }

void Debugger::attach(Runner& runner, int port, bool wait, const std::function<bool()>& give_up) {
    core_ = runner.board().arm_core();
    sim::DebugHooks& server = core_->serve_gdb(port, wait);
    if (auto* gdb = dynamic_cast<sim::GdbServer*>(&server)) gdb->give_up_when(give_up);
    halts_ = std::make_unique<ToolHalts>(server);
    halts_->show = [this](const std::string& text) {
        if (show) show(text);
    };
    core_->attach_debugger(*halts_);
}

void Debugger::on_resume(std::function<void()> resumed) {
    if (halts_) halts_->resumed = std::move(resumed);
}

void Debugger::end(int exit_code) {
    if (core_ != nullptr) core_->end_debugging(exit_code);
    core_ = nullptr;
}

}  // namespace simtool
