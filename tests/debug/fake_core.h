// A stand-in for the emulated core, for the GDB server's tests: a few registers,
// flash and RAM arrays, one peripheral register that a read changes, and a
// "program" of 2-byte instructions looping over 64 addresses, of which every
// eighth writes a counter in RAM and the one four bytes on reads a word. It
// calls the DebugHooks the way the core does: at the reset vector, before an
// instruction with a breakpoint, after a watched access or a step, every few
// instructions for Ctrl-C, at a fault address and at the end.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "debug.h"

namespace fake {

inline constexpr std::uint32_t kFlashBase = 0x08000000, kFlashSize = 0x400;
inline constexpr std::uint32_t kRamBase = 0x20000000, kRamSize = 0x400;
// A status register whose bit 0 a read clears, as USART1 SR's flags are.
inline constexpr std::uint32_t kStatusRegister = 0x40013800;
inline constexpr std::uint32_t kStatusReset = 0x000000C1;
inline constexpr std::uint32_t kResetPc = 0x08000100, kResetSp = kRamBase + kRamSize;
inline constexpr std::uint32_t kLoopBytes = 0x80;            // the program loops over this
inline constexpr std::uint32_t kCounter = kRamBase + 0x10;   // written at pc % 16 == 0
inline constexpr std::uint32_t kReadWord = kRamBase + 0x14;  // read at pc % 16 == 4
inline constexpr int kPollEvery = 16;                        // instructions between Ctrl-C polls
inline constexpr std::int64_t kCyclesPerInstruction = 9;

struct Options {
    std::int64_t instructions = 1000;       // the run's end
    std::optional<std::uint32_t> fault_at;  // an access to nothing at this pc
    int fault_signal = 11;
};

enum class End { Finished, Killed, Faulted };

struct Watch {
    std::uint32_t address;
    std::uint32_t length;
    sim::WatchKind kind;
    bool operator<(const Watch& o) const {
        return std::tie(address, length, kind) < std::tie(o.address, o.length, o.kind);
    }
};

class Core final : public sim::DebugTarget {
public:
    explicit Core(Options options);

    End run(sim::DebugHooks& hooks);

    std::uint32_t read_register(sim::CoreRegister reg) override;
    void write_register(sim::CoreRegister reg, std::uint32_t value) override;
    bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) override;
    bool write_memory(std::uint32_t address, std::span<const std::uint8_t> in) override;
    bool has_read_effects(std::uint32_t address) const override;
    void set_breakpoint(std::uint32_t address, bool on) override;
    bool set_watchpoint(std::uint32_t address, std::uint32_t length, sim::WatchKind kind,
                        bool on) override;
    void request_reset() override { reset_requested_ = true; }
    sim::Duration virtual_time() const override {
        return sim::Duration(executed_ * kCyclesPerInstruction);
    }

    const std::multiset<std::uint32_t>& breakpoints() const { return breakpoints_; }
    const std::multiset<Watch>& watchpoints() const { return watchpoints_; }
    std::int64_t executed() const { return executed_; }
    int resets() const { return resets_; }
    int halts() const { return halts_; }  // calls of DebugHooks::halted
    std::uint32_t status_register() const { return status_; }

private:
    void reset();
    // Calls the hooks; an end when the debugger killed the run.
    std::optional<End> stop(sim::DebugHooks& hooks, const sim::StopEvent& why, bool& stepping);
    std::optional<sim::StopEvent> access(std::uint32_t address, sim::WatchKind kind) const;
    std::uint8_t* byte_at(std::uint32_t address);

    Options options_;
    std::array<std::uint32_t, sim::kCoreRegisterCount> regs_{};
    std::vector<std::uint8_t> flash_ = std::vector<std::uint8_t>(kFlashSize);
    std::vector<std::uint8_t> ram_ = std::vector<std::uint8_t>(kRamSize);
    std::uint32_t status_ = kStatusReset;
    std::multiset<std::uint32_t> breakpoints_;
    std::multiset<Watch> watchpoints_;
    std::int64_t executed_ = 0;
    bool reset_requested_ = false;
    int resets_ = 0;
    int halts_ = 0;
};

}  // namespace fake
