// The Cortex-M3 system control space: SysTick, the system control block and,
// behind it, the interrupt controller (nvic.h), which owns every register of
// the exception model.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "device.h"
#include "fault_sink.h"
#include "interrupt_line.h"
#include "nvic.h"
#include "rcc.h"
#include "reset_line.h"
#include "scheduler.h"
#include "virtual_time.h"

namespace sim {

class Scs final : public Device {
public:
    // systick: the line SysTick raises at a wrap with TICKINT set; resets:
    // where AIRCR's SYSRESETREQ goes.
    Scs(Scheduler& scheduler, FaultSink& faults, const Rcc& clocks, InterruptLine systick,
        ResetLine& resets)
        : scheduler_(scheduler),
          faults_(faults),
          clocks_(clocks),
          systick_line_(systick),
          resets_(resets) {}

    std::string_view name() const override { return "SCS"; }
    std::uintptr_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uintptr_t value) override;
    std::optional<Duration> next_change_of(std::uint32_t offset) const override;
    void reset() override;

    // The next moment the SysTick counter reaches 0, if it runs.
    std::optional<Duration> next_wrap() const { return next_wrap_; }
    // Called by the board when that moment has come; true when the wrap raised
    // the SysTick exception on its line.
    bool take_wrap();
    void clock_changed(Duration old_hclk);

    std::uint32_t systick_reload() const { return load_; }
    // SysTick counts and raises its exception at each wrap.
    bool systick_interrupts() const;
    // SysTick's CTRL as a read shows it, without clearing COUNTFLAG (the debugger's view).
    std::uint32_t systick_ctrl() const { return ctrl_; }
    std::uint32_t vector_table() const { return vtor_; }
    std::uint32_t priority_group() const { return nvic_.priority_group(); }
    std::uint8_t systick_priority() const {
        return static_cast<std::uint8_t>(nvic_.priority(Nvic::kSysTick));
    }
    Nvic& nvic() { return nvic_; }
    const Nvic& nvic() const { return nvic_; }
    bool stack_aligned_on_entry() const { return (ccr_ & kCcrStackAlign) != 0; }
    bool divide_by_zero_traps() const { return (ccr_ & kCcrDivideByZeroTrap) != 0; }
    bool unaligned_traps() const { return (ccr_ & kCcrUnalignedTrap) != 0; }
    std::uint32_t ccr() const { return ccr_; }
    // Called whenever CCR changes: the engine's code depends on its traps.
    void on_ccr(std::function<void()> callback) { on_ccr_ = std::move(callback); }

    // What the emulated core records of a fault in the fault status registers:
    // CFSR's MemManage, BusFault and UsageFault bits, HFSR, and the fault
    // address registers where the fault gives an address.
    enum class FaultRecord {
        kInstructionAccessViolation,
        kDataAccessViolation,
        kMemManageStacking,
        kPreciseBusError,
        kInstructionBusError,
        kStackingError,
        kUnstackingError,
        kUndefinedInstruction,
        kInvalidState,
        kInvalidPc,
        kNoCoprocessor,
        kUnaligned,
        kDivideByZero,
        kForced,
        kVectorTable,
        kDebugEvent
    };
    void record_fault(FaultRecord record, std::uint32_t address = 0);
    std::uint32_t cfsr() const { return cfsr_; }
    std::uint32_t hfsr() const { return hfsr_; }
    std::uint32_t bfar() const { return bfar_; }
    std::uint32_t mmfar() const { return mmfar_; }
    // A true reset of the core: the exception state and the system control block as at power-on.
    void reset_core_state();

private:
    Duration counter_cycle() const;
    Duration period() const { return counter_cycle() * (static_cast<std::int64_t>(load_) + 1); }
    void count_from(std::uint32_t from);
    std::uint32_t current_value() const;

    Scheduler& scheduler_;
    FaultSink& faults_;
    const Rcc& clocks_;
    InterruptLine systick_line_;
    ResetLine& resets_;
    std::uint32_t ctrl_ = 0;
    std::uint32_t load_ = 0;
    std::optional<Duration> next_wrap_;
    // The count in progress: its length in clocks up to the wrap, and whether it
    // began at 0 (so a reload of LOAD); while stopped, the value the counter holds.
    // The current value is unknown at reset on this core; the model takes the worst
    // case, a whole 24-bit count, so an image that starts SysTick without clearing
    // it sees its first tick 2^24 cycles late, as the chip may.
    static constexpr std::uint32_t kValueAtReset = 0x00FFFFFF;
    std::int64_t count_length_ = kValueAtReset;
    bool from_zero_ = false;
    std::uint32_t held_ = kValueAtReset;
    std::uint32_t vtor_ = 0;
    Nvic nvic_;
    static constexpr std::uint32_t kCcrUnalignedTrap = 1u << 3, kCcrDivideByZeroTrap = 1u << 4,
                                   kCcrStackAlign = 1u << 9;
    std::uint32_t ccr_ = 0;  // r1p1: 8-byte stack alignment on entry is off at reset
    std::function<void()> on_ccr_;
    std::uint32_t cfsr_ = 0, hfsr_ = 0, bfar_ = 0, mmfar_ = 0;
};

}  // namespace sim
