/*
 * Steps through a made-up program by moving PC alone; the bytes in flash are never decoded. Each
 * pass of run() takes up a pending reset, then a breakpoint, then the fault address, and only then
 * executes one instruction, after which it reports at most one stop. Stops go to the hooks, which
 * get this object and can change registers, memory and breakpoints before they return, so the loop
 * reads that state anew on its next pass.
 */
#include "fake_core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fake {

using sim::CoreRegister;
using sim::ResumeAction;
using sim::StopEvent;
using sim::WatchKind;

Core::Core(Options options) : options_(options) {
    // Recognisable flash contents: each halfword holds its own address's low bits.
    for (std::uint32_t i = 0; i < kFlashSize; ++i) flash_[i] = static_cast<std::uint8_t>(i);
    reset();
    // reset() counts itself, so this leaves resets() counting only the ones asked for later.
    resets_ = 0;
}

// Flash, breakpoints and watchpoints survive. Zeroing executed_ restarts virtual time and gives
// the run its full instruction budget again.
void Core::reset() {
    regs_.fill(0);
    regs_[static_cast<int>(CoreRegister::PC)] = kResetPc;
    regs_[static_cast<int>(CoreRegister::SP)] = kResetSp;
    regs_[static_cast<int>(CoreRegister::MSP)] = kResetSp;
    regs_[static_cast<int>(CoreRegister::LR)] = 0xFFFFFFFF;
    regs_[static_cast<int>(CoreRegister::XPSR)] = 0x01000000;  // Thumb
    std::fill(ram_.begin(), ram_.end(), 0);
    status_ = kStatusReset;
    executed_ = 0;
    ++resets_;
}

std::uint32_t Core::read_register(CoreRegister reg) {
    return regs_.at(static_cast<std::size_t>(reg));
}

void Core::write_register(CoreRegister reg, std::uint32_t value) {
    regs_.at(static_cast<std::size_t>(reg)) = value;
}

// Unsigned subtraction wraps, so one comparison checks both ends: 0x1ffffffe minus the RAM base is
// 0xfffffffe, far past kRamSize.
std::uint8_t* Core::byte_at(std::uint32_t address) {
    if (address - kFlashBase < kFlashSize) return &flash_[address - kFlashBase];
    if (address - kRamBase < kRamSize) return &ram_[address - kRamBase];
    return nullptr;
}

bool Core::read_memory(std::uint32_t address, std::span<std::uint8_t> out) {
    // Only a whole-word read lands here; any other non-empty read of this register fails below, as
    // byte_at() does not map it.
    if (address == kStatusRegister && out.size() == 4) {
        for (int i = 0; i < 4; ++i)
            out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(status_ >> (8 * i));
        // Cleared after the copy, so the reader still gets the flag: first 0xC1, then 0xC0.
        status_ &= ~1u;
        return true;
    }
    // The whole range is checked first, so a refused read leaves the buffer untouched.
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (byte_at(address + static_cast<std::uint32_t>(i)) == nullptr) return false;
    }
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = *byte_at(address + static_cast<std::uint32_t>(i));
    return true;
}

bool Core::write_memory(std::uint32_t address, std::span<const std::uint8_t> in) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (address + i - kRamBase >= kRamSize) return false;  // flash is read-only here
    }
    std::memcpy(&ram_[address - kRamBase], in.data(), in.size());
    return true;
}

bool Core::has_read_effects(std::uint32_t address) const { return address - kStatusRegister < 4; }

void Core::set_breakpoint(std::uint32_t address, bool on) {
    if (on) {
        breakpoints_.insert(address);
    } else if (const auto it = breakpoints_.find(address); it != breakpoints_.end()) {
        // Erasing by iterator drops one copy; an address set twice still stops the core until it
        // is cleared twice.
        breakpoints_.erase(it);
    }
}

bool Core::set_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind, bool on) {
    const Watch w{address, length, kind};
    if (on) {
        watchpoints_.insert(w);
    } else if (const auto it = watchpoints_.find(w); it != watchpoints_.end()) {
        watchpoints_.erase(it);
    }
    return true;
}

std::optional<StopEvent> Core::access(std::uint32_t address, WatchKind kind) const {
    for (const Watch& w : watchpoints_) {
        // Skips ranges that don't overlap the accessed word. A one-byte watch at 0x20000014 still
        // matches the word read there.
        if (address + 4 <= w.address || address >= w.address + w.length) continue;
        if (w.kind == WatchKind::Access || w.kind == kind) {
            StopEvent why;
            why.reason = StopEvent::Reason::Watchpoint;
            why.address = address;
            why.watch = w.kind;
            return why;
        }
    }
    return std::nullopt;
}

std::optional<End> Core::stop(sim::DebugHooks& hooks, const StopEvent& why, bool& stepping) {
    ++halts_;
    const ResumeAction action = hooks.halted(*this, why);
    // Overwritten at each stop, so a Step answer lasts for one instruction.
    stepping = action == ResumeAction::Step;
    if (action == ResumeAction::Kill) return End::Killed;
    return std::nullopt;
}

End Core::run(sim::DebugHooks& hooks) {
    bool stepping = false;
    StopEvent at_reset;
    at_reset.reason = StopEvent::Reason::ResetVector;
    if (auto end = stop(hooks, at_reset, stepping)) return *end;
    bool resumed = true;  // the instruction a halt stopped before runs without stopping again
    while (executed_ < options_.instructions) {
        if (reset_requested_) {
            reset_requested_ = false;
            reset();
            if (auto end = stop(hooks, at_reset, stepping)) return *end;
            resumed = true;
            continue;
        }
        std::uint32_t& pc = regs_[static_cast<int>(CoreRegister::PC)];
        // Without resumed, continuing from a breakpoint would halt at the same PC forever.
        if (!resumed && breakpoints_.contains(pc)) {
            StopEvent why;
            why.reason = StopEvent::Reason::Breakpoint;
            if (auto end = stop(hooks, why, stepping)) return *end;
            resumed = true;
            continue;
        }
        resumed = false;
        // Tested before execution, so PC still names the faulting instruction. Unless killed at
        // the first stop, the run ends after a second one, whatever the hooks answer.
        if (options_.fault_at == pc) {
            StopEvent why;
            why.reason = StopEvent::Reason::Fault;
            why.signal = options_.fault_signal;
            char text[64];
            std::snprintf(text, sizeof text, "bus fault at pc 0x%08x", pc);
            why.description = text;
            if (auto end = stop(hooks, why, stepping)) return *end;
            StopEvent ended;
            ended.reason = StopEvent::Reason::Finished;
            ended.signal = options_.fault_signal;
            hooks.halted(*this, ended);
            return End::Faulted;
        }
        // Execute.
        std::optional<StopEvent> watched;
        if (pc % 16 == 0) {
            std::uint32_t counter = 0;
            std::memcpy(&counter, &ram_[kCounter - kRamBase], 4);
            ++counter;
            std::memcpy(&ram_[kCounter - kRamBase], &counter, 4);
            // Checked after the store, so a halted debugger sees the new count.
            watched = access(kCounter, WatchKind::Write);
        } else if (pc % 16 == 4) {
            watched = access(kReadWord, WatchKind::Read);
        }
        // After 0x0800017e the PC returns to 0x08000100.
        pc = pc + 2 >= kResetPc + kLoopBytes ? kResetPc : pc + 2;
        ++executed_;
        // A watched access takes precedence over a step, and either skips the interrupt poll,
        // which then waits for the next multiple of kPollEvery.
        if (watched) {
            if (auto end = stop(hooks, *watched, stepping)) return *end;
            resumed = true;
        } else if (stepping) {
            StopEvent why;
            why.reason = StopEvent::Reason::Step;
            if (auto end = stop(hooks, why, stepping)) return *end;
            // Stepping onto a breakpoint reports only the step; the next resume executes that
            // instruction.
            resumed = true;
        } else if (executed_ % kPollEvery == 0 && hooks.interrupt_requested()) {
            StopEvent why;
            why.reason = StopEvent::Reason::Interrupted;
            why.signal = 2;
            if (auto end = stop(hooks, why, stepping)) return *end;
            resumed = true;
        }
    }
    StopEvent finished;
    finished.reason = StopEvent::Reason::Finished;
    // Counted by hand because stop() is bypassed: the answer no longer matters once the run is
    // over.
    ++halts_;
    hooks.halted(*this, finished);
    return End::Finished;
}

}  // namespace fake
