// The Cortex-M3's interrupt controller as the emulated core sees it: the NVIC's
// enable, pending, active and priority registers, and the system control block's
// share of the exception model (ICSR, the PRIGROUP field of AIRCR, SHPR1-3, SHCSR,
// STIR). It holds every exception's state and decides what the core takes: the
// group priorities, the execution priority under PRIMASK, BASEPRI and FAULTMASK,
// the pending exception that preempts, and whether a synchronous fault is taken
// by its own handler, escalates to HardFault, or locks the core up.
//
// The part implements the upper four bits of each priority byte, as the
// STM32F10x does; the lower four read as zero.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>

namespace sim {

class Nvic {
public:
    static constexpr int kReset = 1, kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5,
                         kUsageFault = 6, kSvCall = 11, kDebugMonitor = 12, kPendSv = 14,
                         kSysTick = 15, kFirstInterrupt = 16;
    // The interrupt lines of the STM32F10x's largest parts.
    static constexpr int kInterrupts = 68;
    static constexpr int kExceptions = kFirstInterrupt + kInterrupts;
    static constexpr std::uint8_t kImplementedPriorityBits = 0xF0;
    // Above every priority: the execution priority with nothing active or masked.
    static constexpr int kThreadPriority = 256;

    // The core's special-purpose mask registers.
    struct Masks {
        bool primask = false;
        std::uint8_t basepri = 0;
        bool faultmask = false;
    };

    // Called whenever an exception becomes pending by a register write, so the
    // core looks at once whether it preempts.
    void on_pending(std::function<void()> callback) { on_pending_ = std::move(callback); }
    // ICSR shows the exception running (IPSR), which the core holds.
    void on_ipsr(std::function<std::uint32_t()> reader) { ipsr_ = std::move(reader); }

    // The registers, by their offset in the system control space; nullopt and
    // false for an offset that is not the controller's.
    static bool owns(std::uint32_t offset);
    std::optional<std::uint32_t> read(std::uint32_t offset) const;
    bool write(std::uint32_t offset, std::uint32_t value);
    void set_priority_group(std::uint32_t prigroup) { prigroup_ = prigroup & 7; }
    std::uint32_t priority_group() const { return prigroup_; }
    void reset();

    // The configured priority: -3, -2, -1 for Reset, NMI and HardFault, the
    // priority byte (its implemented bits) otherwise.
    int priority(int exception) const;
    // What decides preemption: the priority without its subpriority bits.
    int group_priority(int exception) const;
    int execution_priority(const Masks& masks) const;

    void set_pending(int exception);
    // As set_pending, for the core's own entries: no one is told.
    void set_pending_quietly(int exception) {
        if (valid(exception)) pending_[index(exception)] = true;
    }
    void clear_pending(int exception);
    bool pending(int exception) const { return valid(exception) && pending_[index(exception)]; }
    bool active(int exception) const { return valid(exception) && active_[index(exception)]; }
    // Interrupts are taken only once enabled; system exceptions always are.
    bool enabled(int exception) const;
    int active_count() const { return active_count_; }
    bool any_pending() const { return pending_.any(); }

    // The pending, enabled exception of the highest priority (lowest number
    // among equals), whether or not it can preempt.
    std::optional<int> highest_pending() const;
    // The exception the core takes now, if any preempts the execution priority.
    std::optional<int> to_take(const Masks& masks) const;
    // Exception entry: pending becomes active.
    void activate(int exception);
    // Exception return: false when the exception was not active.
    bool deactivate(int exception);

    // What becomes of a synchronous exception (a fault, SVCall, a breakpoint's
    // DebugMonitor) raised at the execution priority `masks` give: its own
    // handler, HardFault (escalated: HFSR.FORCED), or nothing, for a fault
    // that even HardFault cannot preempt (the core locks up).
    struct Synchronous {
        int exception = kHardFault;
        bool forced = false;
        bool lockup = false;
    };
    Synchronous synchronous(int exception, const Masks& masks) const;

private:
    static bool valid(int exception) { return exception >= 1 && exception < kExceptions; }
    static std::size_t index(int exception) { return static_cast<std::size_t>(exception); }
    std::uint8_t priority_byte(int exception) const;
    void notify() const {
        if (on_pending_) on_pending_();
    }
    using Bits = std::bitset<kExceptions>;
    static std::uint32_t word_of(const Bits& bits, std::uint32_t word);

    Bits pending_;
    Bits active_;
    Bits enabled_;  // interrupts only
    // active_'s set bits, asked at every exception entry.
    int active_count_ = 0;
    std::array<std::uint8_t, kExceptions> priority_{};
    std::uint32_t prigroup_ = 0;
    std::uint32_t shcsr_enables_ = 0;  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA
    std::function<void()> on_pending_;
    std::function<std::uint32_t()> ipsr_;
};

}  // namespace sim
