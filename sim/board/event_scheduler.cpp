#include "event_scheduler.h"

namespace sim {

namespace {
constexpr Duration kForever = Duration::max();
}  // namespace

void EventScheduler::advance_to(Duration t) {
    if (t <= now_) return;
    deliver_ticks_until(t);
    if (now_ < t) now_ = t;
    sync_sampling();
    if (now_ >= next_event_) service();
}

void EventScheduler::spin(bool after_handler) {
    now_ += hclk() * kSpinCycles;
    poll_reads_ = 0;
    if (after_handler) {
        sync_sampling();
        if (now_ >= next_event_) service();
        return;
    }
    if (now_ < next_event_) {
        if (next_event_ == kForever) {
            faults_.raise_fault(
                "the image waits in a loop that only an interrupt can end, and none is due");
            return;
        }
        now_ = next_event_;
    }
    sync_sampling();
    service();
}

void EventScheduler::note_poll(std::uint32_t address, std::uint32_t value) {
    const Read read{address, value};
    std::size_t turn = 0;
    while (turn < poll_reads_ && poll_[turn] != read) ++turn;
    if (turn == poll_reads_) {
        // Not seen since the last write: kept in a ring of the last few reads.
        if (poll_reads_ == kPollTurnReads) {
            std::copy(poll_.begin() + 1, poll_.end(), poll_.begin());
            --poll_reads_;
        }
        poll_[poll_reads_++] = read;
        return;
    }
    // A turn of a loop that only reads registers came back to a read with the
    // same value: until the first of the turn's registers changes by itself (or
    // an event comes), every turn would read the same.
    std::optional<Duration> change = kForever;
    for (std::size_t r = turn; r < poll_reads_; ++r) {
        const std::optional<Duration> next = next_change_of(poll_[r].address);
        if (!next) return;  // may change at any moment: every turn is a real one
        change = std::min(*change, *next);
    }
    // The turn starts again from this read.
    std::copy(poll_.begin() + static_cast<std::ptrdiff_t>(turn) + 1,
              poll_.begin() + static_cast<std::ptrdiff_t>(poll_reads_), poll_.begin());
    poll_reads_ -= turn + 1;
    poll_[poll_reads_++] = read;
    Duration target = *change;
    if (target == kForever) {
        // Nothing will change them by itself: code that reads a register twice
        // (the clock tree, say) is no wait, so only a loop that has gone round
        // many times goes on to the next event; without one it is a hung image.
        if (++endless_turns_ < kEndlessTurns) return;
        target = next_event_time();
        if (target == kForever) {
            if (endless_turns_ >= kHungTurns)
                faults_.raise_fault(
                    "the image polls registers that nothing will change, and no interrupt is due");
            return;
        }
    } else {
        endless_turns_ = 0;
        target = std::min(target, next_event_time());
    }
    // The loop's next read, which pays its access first, comes at that moment.
    const Duration landing = target - hclk() * kAccessCycles;
    if (landing <= now_) return;
    now_ = landing;
    sync_sampling();
    if (now_ >= next_event_) service();
}

void EventScheduler::deliver_ticks_until(Duration t) {
    while (!fault_) {
        const auto wrap = sources_->systick.next_wrap();
        if (!wrap || *wrap > t) break;
        if (now_ < *wrap) now_ = *wrap;
        owner_.before_tick();
        // The wrap raises SysTick on its line: what the image did up to the tick
        // is looked at now, after the handler on the host core, before the
        // emulated core takes it.
        if (sources_->systick.take_wrap()) {
            poll_reads_ = 0;
            if (condition_ != nullptr) check_condition_ = true;
        }
    }
    reschedule();
}

void EventScheduler::service() {
    for (Timer* tim : sources_->timers)
        if (const auto change = tim->next_change(); change && *change <= now_) tim->sync();
    deliver_ticks_until(now_);
    if (const auto expiry = sources_->watchdog.expiry(); expiry && *expiry <= now_)
        owner_.watchdog_expired();
    if (fault_) {
        owner_.stop();
        return;
    }
    if (check_condition_ && condition_ != nullptr) {
        check_condition_ = false;
        if ((*condition_)()) {
            condition_met_ = true;
            owner_.stop();
            return;
        }
    }
    if (deadline_ && now_ >= *deadline_) owner_.stop();
}

void EventScheduler::reschedule() {
    if (!sources_) return;  // a device built before the board attached them
    Duration next = kForever;
    if (const auto wrap = sources_->systick.next_wrap()) next = *wrap;
    for (const Timer* tim : sources_->timers)
        if (const auto change = tim->next_change(); change && *change < next) next = *change;
    if (const auto expiry = sources_->watchdog.expiry(); expiry && *expiry < next) next = *expiry;
    next_device_event_ = next;
    if (deadline_ && *deadline_ < next) next = *deadline_;
    next_event_ = next;
}

}  // namespace sim
