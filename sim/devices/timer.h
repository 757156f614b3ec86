// A general-purpose timer (TIM2, TIM3) as a PWM source: time base from PSC and
// ARR on the bus's timer clock, edge-aligned up-counting, output compare in PWM
// mode 1 or 2 (and forced levels), either polarity, with the preload of PSC, ARR
// and the compare registers. Everything is computed from virtual time: there are
// no per-period events. A preloaded value written mid-period becomes active at the
// next update event (the end of the period), and the scheduler wakes the timer at that
// moment only when such a transfer is pending.
//
// Channels are numbered as the chip numbers them, 1 to 4. A channel's output is
// described by its duty (the fraction of each period it is high, 0..1) and the
// compare value in effect; every change of either is recorded with its time and
// reported to listeners (a bay model integrates its charge current from them).
//
// The pin: Low while the duty is 0, High while it is above 0. A logic analyser
// would see a 72 kHz pulse train at a partial duty; the pin record stays at one
// event per duty change instead, and the duty itself is in duty_history(). High
// is also what PWM mode 1 shows at the start of each period, where every change
// takes effect.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "fault_sink.h"
#include "gpio.h"
#include "rcc.h"
#include "scheduler.h"
#include "virtual_time.h"

namespace sim {

struct DutyEvent {
    Duration time;          // when the change took effect
    std::uint32_t compare;  // compare value in effect from then on
    double duty;            // fraction of each period the output is high
};

class Timer final : public Device {
public:
    Timer(Scheduler& scheduler, FaultSink& faults, const Rcc& clocks, std::string name, Bus bus);

    std::string_view name() const override { return name_; }
    std::uintptr_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uintptr_t value) override;
    void reset() override;

    std::uint32_t compare(int channel) const;  // in effect now
    double duty(int channel) const;            // 0..1
    Duration period() const;                   // of the active time base
    bool running() const { return (cr1_ & 1u) != 0; }
    std::uint32_t counter() const;
    Level output_level(int channel) const { return duty(channel) > 0.0 ? Level::High : Level::Low; }

    // From time 0 on: the first entry is the reset state (compare 0, duty 0).
    const std::vector<DutyEvent>& duty_history(int channel) const {
        return history_.at(index(channel));
    }
    // Keeps only each channel's entry in effect now (long runs drop the rest).
    void forget_history() {
        for (auto& h : history_) h.erase(h.begin(), h.end() - 1);
    }
    using DutyListener = std::function<void(int channel, const DutyEvent&)>;
    void add_duty_listener(DutyListener listener) { listeners_.push_back(std::move(listener)); }

    // ---- for the board ---------------------------------------------------
    // When a pending preload transfer falls due, if one is pending and the counter runs.
    // Beside the device's per-register one, which it does not override.
    std::optional<Duration> next_change() const { return update_at_; }
    // Carries out the transfer once its moment has come.
    void sync();
    void clock_changed();

private:
    struct Shadow {
        std::uint32_t psc = 0;
        std::uint32_t arr = 0xFFFF;
        std::array<std::uint32_t, 4> ccr{};
    };
    static std::size_t index(int channel);
    Shadow view() const;  // the active registers as of now
    Shadow transferred() const;
    Duration tick() const { return clock_ * (static_cast<std::int64_t>(active_.psc) + 1); }
    std::uint32_t count_at(Duration t) const;
    Duration next_update_after(Duration t) const;
    unsigned mode(std::size_t ch) const;
    bool preloaded(std::size_t ch) const;
    double duty_of(const Shadow& s, std::size_t ch) const;
    void restart_count(std::uint32_t count);
    void update_event(Duration at);
    void schedule();
    void record(Duration at);
    void check_channel_modes(std::uint32_t ccmr);

    Scheduler& scheduler_;
    FaultSink& faults_;
    const Rcc& clocks_;
    std::string name_;
    Bus bus_;
    std::uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccer_ = 0;
    std::array<std::uint32_t, 2> ccmr_{};
    // What software reads and writes (the preload registers) and what is active.
    std::uint32_t psc_ = 0, arr_ = 0xFFFF;
    std::array<std::uint32_t, 4> ccr_{};
    Shadow active_;
    Duration clock_;
    Duration anchor_{0};  // while counting: when the counter was last at 0 of a period
    std::uint32_t stopped_count_ = 0;
    Duration flags_cleared_{0};
    std::optional<Duration> update_at_;
    std::array<std::vector<DutyEvent>, 4> history_;
    std::vector<DutyListener> listeners_;
};

}  // namespace sim
