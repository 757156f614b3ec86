// The board's one clock: the only part that moves virtual time. It knows the
// moments the devices report (SysTick's wraps, the timers' updates, the
// watchdog's expiry, the converter's next sample), the run's deadline and its
// stop condition, and serves them when time reaches them. The cores ask it to
// move: by the cycles they spent, to a moment a wait ends (advance_to), or, in a
// loop that only polls, to the next change of what the loop reads
// (next_change_of) and never past the next event.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "adc.h"
#include "fault_sink.h"
#include "iwdg.h"
#include "rcc.h"
#include "scheduler.h"
#include "scs.h"
#include "system_bus.h"
#include "timer.h"
#include "virtual_time.h"

namespace sim {

class EventScheduler final : public Scheduler {
public:
    // What the scheduler's moments make the board do.
    class Owner {
    public:
        // The bays brought up to now, before a SysTick wrap is raised.
        virtual void before_tick() = 0;
        virtual void watchdog_expired() = 0;
        // The core stops at the next point it can.
        virtual void stop() = 0;

    protected:
        ~Owner() = default;
    };
    // The devices whose moments it serves, and the bus whose registers a poll reads.
    struct Sources {
        const Rcc& rcc;
        Scs& systick;
        std::array<Timer*, 2> timers;
        Iwdg& watchdog;
        Adc& adc;
        const SystemBus& bus;
    };

    // `fault` is the run's fault record: once it holds, every moment stops the core.
    EventScheduler(Owner& owner, FaultSink& faults, const std::optional<std::string>& fault)
        : owner_(owner), faults_(faults), fault_(fault) {}
    // The devices are built after the scheduler they take.
    void attach(const Sources& sources) { sources_.emplace(sources); }

    // ---- the run ------------------------------------------------------------
    void set_deadline(Duration deadline) { deadline_ = deadline; }
    void clear_deadline() { deadline_.reset(); }
    std::optional<Duration> deadline() const { return deadline_; }
    // Checked at every SysTick tick and at every notify(); null: none.
    void watch(const std::function<bool()>* condition) {
        condition_ = condition;
        condition_met_ = false;
    }
    bool condition_met() const { return condition_met_; }
    // Time passing with the chip unpowered: nothing on the chip is served.
    void power_off_until(Duration t) { now_ = t; }

    // ---- the cores' ways of moving time -------------------------------------
    void elapse(Duration d) {
        now_ += d;
        sync_sampling();
        if (now_ >= next_event_) service();
    }
    void elapse_cycles(std::int64_t core_cycles) { elapse(hclk() * core_cycles); }
    // Time in an exception's entry and return: served after the handler.
    void elapse_in_exception(std::int64_t core_cycles) {
        sync_sampling();
        now_ += hclk() * core_cycles;
    }
    // A wait on a hardware flag that ends at t: interrupts are served on the way.
    void advance_to(Duration t);
    // One turn of a loop that reads only RAM: after a turn that found nothing to
    // do, to the next event. The turn after an interrupt handler is not idle:
    // the loop has yet to look at what the handler changed.
    void spin(bool after_handler);
    // A register read by a loop outside any handler: when a turn of reads that
    // came back to the same values repeats, time goes to the moment the first of
    // them may change, never past the next event.
    void note_poll(std::uint32_t address, std::uint32_t value);
    // A write, or a reset of the image, ends any poll.
    void forget_polls() {
        poll_reads_ = 0;
        endless_turns_ = 0;
    }
    // Whether a device asked for the stop condition to be checked, and its check.
    bool check_pending() const { return check_condition_; }
    void service();

    // ---- what the cores look at ---------------------------------------------
    // The next moment the board must look at its devices (a SysTick wrap, a
    // timer's update, a conversion the firmware could see, the run's deadline).
    // Without the conversions, for a loop that reads no memory the DMA writes.
    Duration next_event_time(bool with_conversions = true) const {
        return with_conversions ? std::min(next_event_, sources_->adc.sampling_due()) : next_event_;
    }
    // Whether the next event is the run's deadline and nothing else: a wait that
    // only the end of the run interrupts.
    bool only_deadline_due(bool with_conversions = true) const {
        return deadline_ && next_event_time(with_conversions) == *deadline_ &&
               next_device_event_ > *deadline_ &&
               (!with_conversions || sources_->adc.sampling_due() > *deadline_);
    }
    std::optional<Duration> next_change_of(std::uint32_t address) const {
        return sources_->bus.next_change_of(address);
    }

    // ---- Scheduler ----------------------------------------------------------
    void reschedule() override;
    void notify() override {
        if (condition_ == nullptr) return;
        check_condition_ = true;
        next_event_ = now_;  // checked at the very next platform point
    }

    // Cost, in core cycles, of one register access and of one turn of a spin loop.
    static constexpr std::int64_t kAccessCycles = 4;
    static constexpr std::int64_t kSpinCycles = 4;

private:
    Duration hclk() const { return sources_->rcc.hclk_cycle(); }
    void sync_sampling() {
        if (now_ >= sources_->adc.sampling_due()) sources_->adc.sync();
    }
    void deliver_ticks_until(Duration t);

    Owner& owner_;
    FaultSink& faults_;
    // Read on every tick: the record itself, not a question to the owner.
    const std::optional<std::string>& fault_;
    std::optional<Sources> sources_;
    Duration next_event_{0};
    Duration next_device_event_{0};  // next_event_ without the deadline
    std::optional<Duration> deadline_;
    const std::function<bool()>* condition_ = nullptr;
    bool check_condition_ = false;
    bool condition_met_ = false;

    // The register reads since the last write, spin or tick: a loop that polls
    // them is skipped to the first one's next change.
    struct Read {
        std::uint32_t address;
        std::uint32_t value;
        bool operator==(const Read&) const = default;
    };
    static constexpr std::size_t kPollTurnReads = 4;
    // Turns of a poll that only an event can end before it waits for the event.
    static constexpr int kEndlessTurns = 64;
    // And with no event due, before it counts as hung (a device may say so first).
    static constexpr int kHungTurns = 100'000;
    std::array<Read, kPollTurnReads> poll_{};
    std::size_t poll_reads_ = 0;
    int endless_turns_ = 0;
};

}  // namespace sim
