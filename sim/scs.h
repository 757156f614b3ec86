// The Cortex-M3 system control space: SysTick, the NVIC and the system control block.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "device.h"
#include "virtual_time.h"

namespace sim {

class Board;

class Scs final : public Device {
public:
    explicit Scs(Board& board) : board_(board) {}

    std::string_view name() const override { return "SCS"; }
    std::uintptr_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uintptr_t value) override;
    std::optional<Duration> next_change_of(std::uint32_t offset) const override;
    void reset() override;

    // The next moment the SysTick counter reaches 0, if it runs.
    std::optional<Duration> next_wrap() const { return next_wrap_; }
    // Called by the board when that moment has come; true when the wrap raises
    // the SysTick exception.
    bool take_wrap();
    void clock_changed(Duration old_hclk);

    std::uint32_t systick_reload() const { return load_; }
    std::uint32_t vector_table() const { return vtor_; }
    std::uint32_t priority_group() const { return aircr_ >> 8 & 7; }
    std::uint8_t systick_priority() const { return static_cast<std::uint8_t>(shpr_[2] >> 24); }
    // The priority byte of a system exception (4 to 15) or interrupt (16 on), as
    // written; the part implements its upper four bits.
    int exception_priority(int exception) const;
    // MemManage, BusFault and UsageFault are taken only once enabled in SHCSR.
    bool fault_enabled(int exception) const;
    bool stack_aligned_on_entry() const { return (ccr_ & kCcrStackAlign) != 0; }
    bool divide_by_zero_traps() const { return (ccr_ & kCcrDivideByZeroTrap) != 0; }

    // What the emulated core records of a fault in the fault status registers.
    enum class FaultRecord {
        kPreciseBusError, kInstructionBusError, kStackingError, kUndefinedInstruction, kInvalidState,
        kInvalidPc, kNoCoprocessor, kUnaligned, kDivideByZero, kForced
    };
    void record_fault(FaultRecord record, std::uint32_t address);

private:
    Duration counter_cycle() const;
    Duration period() const { return counter_cycle() * (static_cast<std::int64_t>(load_) + 1); }
    void count_from(std::uint32_t from);
    std::uint32_t current_value() const;

    Board& board_;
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
    std::uint32_t aircr_ = 0;
    std::array<std::uint32_t, 3> shpr_{};
    std::array<std::uint32_t, 3> nvic_enable_{};
    static constexpr std::uint32_t kCcrDivideByZeroTrap = 1u << 4, kCcrStackAlign = 1u << 9;
    std::uint32_t ccr_ = 0;  // r1p1: 8-byte stack alignment on entry is off at reset
    std::uint32_t shcsr_ = 0, cfsr_ = 0, hfsr_ = 0, bfar_ = 0;
    std::array<std::uint8_t, 68> nvic_priority_{};
};

}  // namespace sim
