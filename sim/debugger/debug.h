// What a debugger sees of the emulated Cortex-M3 core, and how the core hands
// control to it. The core calls the DebugHooks synchronously, on its own thread,
// at an instruction boundary: while halted() has not returned, the core, the
// devices and virtual time stand still.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "virtual_time.h"

namespace sim {

// Register numbers as GDB's org.gnu.gdb.arm.m-profile feature counts them
// (r0-r12, sp, lr, pc, then xpsr at 16), followed by the system registers of
// the org.gnu.gdb.arm.m-system feature.
enum class CoreRegister : int {
    R0 = 0,
    SP = 13,
    LR = 14,
    PC = 15,
    XPSR = 16,
    MSP = 17,
    PSP = 18,
    PRIMASK = 19,
    BASEPRI = 20,
    FAULTMASK = 21,
    CONTROL = 22,
};
inline constexpr int kCoreRegisterCount = 23;

enum class WatchKind { Write, Read, Access };

// Why the core stopped and asks the debugger what to do.
struct StopEvent {
    enum class Reason {
        ResetVector,  // about to run the first instruction of Reset_Handler (--gdb-wait, monitor
                      // reset)
        Breakpoint,   // a software or hardware breakpoint at pc
        Watchpoint,   // a watched access completed: address, kind
        Step,         // a single step finished
        Interrupted,  // the debugger asked to stop (Ctrl-C)
        Fault,        // the image faulted: signal and description say how
        Finished,     // the run reached its end; the core will not run again
    };
    Reason reason = Reason::Interrupted;
    std::uint32_t address = 0;  // watchpoints: the data address hit
    WatchKind watch = WatchKind::Write;
    int signal = 5;     // GDB's signal number: 5 SIGTRAP, 11 SIGSEGV, 4 SIGILL, 10 SIGBUS, 2 SIGINT
    int exit_code = 0;  // Finished with SIGTRAP: the run's exit status (1: its scenario failed)
    std::string description;  // faults: the board's fault text
};

enum class ResumeAction { Continue, Step, Detach, Kill };

// The board's fault text when the debugger ends the run (gdb's `kill`): not a
// fault of the image.
inline constexpr std::string_view kEndedByDebugger = "the debugger ended the run (kill)";

// Served by the core while it is halted.
class DebugTarget {
public:
    virtual ~DebugTarget() = default;
    virtual std::uint32_t read_register(CoreRegister reg) = 0;
    virtual void write_register(CoreRegister reg, std::uint32_t value) = 0;
    // The whole map: flash (and its alias at 0), RAM, the peripherals and the
    // system control space. A peripheral read goes through its device model and
    // may have side effects (a status flag cleared by the read); has_read_effects
    // tells the debugger where. False where nothing is mapped.
    virtual bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) = 0;
    virtual bool write_memory(std::uint32_t address, std::span<const std::uint8_t> in) = 0;
    virtual bool has_read_effects(std::uint32_t address) const = 0;
    // Breakpoints are kept by the core itself (no instruction is patched), so
    // software and hardware breakpoints behave alike; both are counted.
    virtual void set_breakpoint(std::uint32_t address, bool on) = 0;
    // False where the core cannot watch (nothing there, or memory that does not change).
    virtual bool set_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind,
                                bool on) = 0;
    // A reset (of the core, the emulated core's devices keep their state: see
    // arm_debug.h); the core stops again at the reset vector.
    virtual void request_reset() = 0;
    virtual Duration virtual_time() const = 0;
};

// Implemented by the debugger side (the GDB server).
class DebugHooks {
public:
    virtual ~DebugHooks() = default;
    // The core stopped; returns what it does next. target is valid until then.
    virtual ResumeAction halted(DebugTarget& target, const StopEvent& why) = 0;
    // Asked every few thousand instructions while the core runs: true when the
    // debugger wants it to stop (the core then calls halted with Interrupted).
    virtual bool interrupt_requested() = 0;
};

}  // namespace sim
