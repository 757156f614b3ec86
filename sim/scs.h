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
    std::int64_t count_length_ = 1;
    bool from_zero_ = true;
    std::uint32_t held_ = 0;
    std::uint32_t vtor_ = 0;
    std::uint32_t aircr_ = 0;
    std::array<std::uint32_t, 3> shpr_{};
    std::array<std::uint32_t, 3> nvic_enable_{};
};

}  // namespace sim
