// The debugger's side of the emulated core: what a DebugHooks client (the GDB
// server) sees and sets, and where the core hands control to it. The core owns
// one once a debugger is attached (ArmCore::attach_debugger) and asks it at its
// instruction boundaries whether to halt.
//
// Stops and virtual time: the board's time and the block accounting are left
// exactly as without a debugger. A breakpoint or a single step stops the engine
// inside one of its blocks; the block then stays the core's current block, its
// cycles not yet counted, and the engine's fresh block from the stop's PC is
// taken as the rest of it, not as a block of its own. The engine would have
// stopped at the block's end for what came due meanwhile (a tick, the end of a
// slice, a waiting loop to skip), so the rest then runs an instruction at a time
// up to the next block, and the core stops there before that block begins.
// Interrupts (Ctrl-C) and watchpoints stop at the end of a block, as the core's
// own stops do.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "debug.h"

struct uc_struct;

namespace sim {

class ArmCore;

class ArmDebug final : public DebugTarget {
public:
    ArmDebug(ArmCore& core, DebugHooks& hooks);
    ArmDebug(const ArmDebug&) = delete;
    ArmDebug& operator=(const ArmDebug&) = delete;
    ~ArmDebug() override;

    // ---- DebugTarget -------------------------------------------------------
    std::uint32_t read_register(CoreRegister reg) override;
    void write_register(CoreRegister reg, std::uint32_t value) override;
    bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) override;
    bool write_memory(std::uint32_t address, std::span<const std::uint8_t> in) override;
    bool has_read_effects(std::uint32_t address) const override;
    void set_breakpoint(std::uint32_t address, bool on) override;
    bool set_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind,
                        bool on) override;
    void request_reset() override;
    Duration virtual_time() const override;

    // ---- for the core --------------------------------------------------------
    // At an instruction boundary, the engine stopped: halts in the debugger when a
    // stop is due, and resumes as it says.
    void at_boundary();
    // Before each engine start: while stepping, the engine runs one instruction.
    void before_run();
    // The engine has returned (the core has read its PC): true when it stopped
    // inside its current block (a breakpoint, a step), which then goes on there.
    bool stopped_inside_block(bool engine_error);
    bool inside_block() const { return resume_pc_.has_value(); }
    // What the block hook does with the engine's block at start.
    enum class BlockHook {
        Begin,  // a block of its own, as always
        Rest,   // the rest of the block a stop interrupted
        End,    // the block before it ended here; the core stops before this one begins
    };
    BlockHook block_hook(std::uint32_t start, std::uint32_t size);
    // Every block, once the core has begun it (core_stops: and asked the engine
    // to stop): looks at the RAM watched, polls for Ctrl-C every few thousand.
    void block_begun(std::uint32_t start, bool core_stops);
    // A device access of the image (a watchpoint on a peripheral register).
    void device_access(std::uint32_t address, unsigned size, bool write);
    // The image faulted (signal 11, 4, 10 or 8); the debugger sees it at the next
    // boundary, with the faulting frame on the stack.
    void faulted(int signal, const std::string& what);
    bool fault_pending() const { return pending_ && pending_->reason == StopEvent::Reason::Fault; }
    // The run is over, with this exit status: the debugger's session ends with it.
    void finish(int exit_code);

private:
    static void on_instruction(uc_struct* uc, std::uint64_t address, std::uint32_t size,
                               void* self);
    bool program_flash(std::uint32_t address, std::span<const std::uint8_t> in);
    std::optional<std::uint32_t> scs_word(std::uint32_t offset) const;
    std::uint32_t icsr() const;
    void remove_step_hook();
    bool look_at_ram();
    void watch_hit(std::uint32_t address, WatchKind kind);
    bool in_engine_memory(std::uint32_t address, std::uint32_t length) const;
    bool stop_due() const;
    void set_exits(std::optional<std::uint32_t> except);

    struct Watch {
        std::uint32_t address;
        std::uint32_t length;
        WatchKind kind;
        int count;
        bool in_ram;                       // else a device register
        std::array<std::uint8_t, 8> seen;  // RAM: its bytes when last looked at
    };

    ArmCore& core_;
    DebugHooks& hooks_;
    std::optional<StopEvent> pending_;  // the stop due at the next boundary
    bool stepping_ = false;             // the debugger's single step
    bool finishing_ = false;            // the rest of a halted block, an instruction at a time
    bool stepping_over_ = false;        // the instruction of a breakpoint the core resumes at
    std::size_t step_hook_ = 0;         // the engine's hook that counts instructions while stepping
    std::uint64_t instructions_ = 0;    // begun in this engine start
    bool reset_requested_ = false;
    bool flash_programmed_ = false;         // by `load`: the core's blocks are rebuilt at the reset
    std::set<std::uint32_t> erased_pages_;  // flash pages this halt's `load` has erased
    bool detached_ = false;
    std::optional<std::uint32_t> resume_pc_;       // the halted block goes on here
    std::optional<std::uint32_t> rest_end_;        // where the engine's block of its rest ended
    std::optional<std::uint32_t> stopped_before_;  // the block a stop of the debugger's came before
    std::optional<std::pair<std::uint32_t, std::uint32_t>>
        entered_;              // the block a step came to: start, size
    bool device_hit_ = false;  // a watched device register was accessed
    int polls_ = 0;
    int fault_signal_ = 0;  // the last fault's signal, for the end of a run that it ended
    std::map<std::uint32_t, int> breakpoints_;  // address -> how many times set
    std::set<std::uint32_t> exits_;             // the breakpoints the engine stops at now
    std::vector<Watch> watches_;
    std::set<std::string> noted_unmodelled_;  // registers a read said were not modelled
};

}  // namespace sim
