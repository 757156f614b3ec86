// Reset and clock control, and the flash interface's wait states.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "device.h"
#include "fault_sink.h"
#include "reset_line.h"
#include "scheduler.h"
#include "virtual_time.h"

namespace sim {

enum class Bus { AHB, APB1, APB2 };

class Rcc final : public Device {
public:
    Rcc(const Scheduler& scheduler, FaultSink& faults, bool crystal_starts,
        Duration crystal_startup);

    std::string_view name() const override { return "RCC"; }
    std::uintptr_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uintptr_t value) override;
    std::optional<Duration> next_change_of(std::uint32_t offset) const override;

    void reset() override;
    // The reset flags in CSR: set by the reset's source, kept through the resets
    // that follow until the firmware writes RMVF. Every internal source (the
    // watchdog, a software reset) also drives the NRST pin low through the reset
    // circuit's pulse generator, so PINRSTF comes with each; a power-on reset sets
    // PORRSTF and PINRSTF and clears the rest, as it clears the whole of CSR.
    using ResetSource = sim::ResetSource;
    void note_reset(ResetSource source);
    static constexpr std::uint32_t kCsrLsion = 1u << 0, kCsrLsirdy = 1u << 1, kCsrRmvf = 1u << 24,
                                   kCsrPinrstf = 1u << 26, kCsrPorrstf = 1u << 27,
                                   kCsrSftrstf = 1u << 28, kCsrIwdgrstf = 1u << 29,
                                   kCsrWwdgrstf = 1u << 30, kCsrLpwrrstf = 1u << 31;
    std::uint32_t csr() const { return csr_; }

    bool clock_enabled(Bus bus, int bit) const;
    // Called when the core clock changes, with the old cycle: whatever counts
    // in core cycles (SysTick) or on the buses is told by the board.
    using ClockListener = std::function<void(Duration old_hclk)>;
    void on_clock_change(ClockListener listener) { on_clock_change_ = std::move(listener); }

    // Length of one cycle of each clock, in virtual time.
    Duration hclk_cycle() const { return hclk_; }
    Duration pclk1_cycle() const { return pclk1_; }
    Duration pclk2_cycle() const { return pclk2_; }
    Duration adc_cycle() const { return adc_; }
    // Timers on an APB bus run at twice the bus clock when its divider is not 1.
    Duration timer_cycle(Bus bus) const;
    std::int64_t sysclk_hz() const { return kReferenceHz / sysclk_.count(); }
    bool running_on_pll() const { return (cfgr_ & 0xC) == 0x8; }

    // How long the PLL takes to lock (the crystal's start-up is a board setting).
    static constexpr Duration kPllLock = std::chrono::microseconds(200);

private:
    void update();
    bool source_ready(std::uint32_t sw) const;
    void recompute_clocks();
    Duration pll_input() const;

    const Scheduler& scheduler_;
    FaultSink& faults_;
    ClockListener on_clock_change_;
    bool crystal_starts_;
    Duration crystal_startup_;
    std::uint32_t cr_ = 0x00000083;
    std::uint32_t cfgr_ = 0;
    std::uint32_t cir_ = 0;
    std::uint32_t ahbenr_ = 0x14;
    std::uint32_t apb2enr_ = 0;
    std::uint32_t apb1enr_ = 0;
    std::uint32_t apb2rstr_ = 0, apb1rstr_ = 0, bdcr_ = 0, csr_ = 0x0C000000;
    std::optional<Duration> hse_ready_at_;
    std::optional<Duration> pll_ready_at_;
    Duration sysclk_{9}, hclk_{9}, pclk1_{9}, pclk2_{9}, adc_{18};
};

class Flash final : public Device {
public:
    std::string_view name() const override { return "FLASH"; }
    std::uintptr_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uintptr_t value) override;
    std::optional<Duration> next_change_of(std::uint32_t) const override { return Duration::max(); }
    void reset() override { acr_ = 0x30; }
    int latency() const { return static_cast<int>(acr_ & 7); }
    bool prefetch_enabled() const { return (acr_ & 0x10u) != 0; }

private:
    std::uint32_t acr_ = 0x30;  // prefetch enabled and running at reset
};

}  // namespace sim
