/*
 * Computes the counter from virtual time instead of stepping it: the count follows from anchor_, a
 * moment at which the counter stood at 0, and the tick length. A register access first calls
 * sync(), which carries out a preload transfer that has fallen due. An accepted write then changes
 * the registers, lets record() log and report changed duties, and lets schedule() work out when
 * the next transfer is due. Const queries on duty, compare and period go through view(), so they
 * are right even before sync() has run.
 */
#include "timer.h"

#include <stdexcept>

#include "stm32f10x.h"

namespace sim {

using namespace tim_bits;

namespace {
// The compare registers lie four bytes apart, so read() and write() index them by offset: 0x38
// gives (0x38 - 0x34) / 4 = 1, which is channel 2.
constexpr std::uint32_t kCr1 = 0x00, kCr2 = 0x04, kSmcr = 0x08, kDier = 0x0C, kSr = 0x10,
                        kEgr = 0x14, kCcmr1 = 0x18, kCcmr2 = 0x1C, kCcer = 0x20, kCnt = 0x24,
                        kPsc = 0x28, kArr = 0x2C, kCcr1 = 0x34, kCcr4 = 0x40;
constexpr std::uint32_t kUif = 1u << 0;
enum : unsigned { kFrozen = 0, kForceInactive = 4, kForceActive = 5, kPwm1 = 6, kPwm2 = 7 };
}  // namespace

void Timer::reset() {
    // A transfer already due is recorded at its own time first; clearing the registers before this
    // would lose it from the history.
    sync();
    const Duration now = scheduler_.now();
    cr1_ = cr2_ = smcr_ = dier_ = sr_ = ccer_ = 0;
    ccmr_ = {};
    psc_ = 0;
    arr_ = 0xFFFF;
    ccr_ = {};
    active_ = Shadow{};
    clock_ = clocks_.timer_cycle(bus_);
    anchor_ = now;
    stopped_count_ = 0;
    flags_cleared_ = now;
    record(now);  // every output at duty 0: the stages and the pins follow at once
    schedule();
}

Timer::Timer(Scheduler& scheduler, FaultSink& faults, const Rcc& clocks, std::string name, Bus bus)
    : scheduler_(scheduler),
      faults_(faults),
      clocks_(clocks),
      name_(std::move(name)),
      bus_(bus),
      clock_(clocks.timer_cycle(bus)) {
    // record() compares with back() of each history, so none may ever be empty.
    for (auto& h : history_) h.push_back({Duration{0}, 0, 0.0});
}

std::size_t Timer::index(int channel) {
    if (channel < 1 || channel > 4) throw std::out_of_range("timer channels are 1 to 4");
    return static_cast<std::size_t>(channel - 1);
}

// Two channels share a CCMR register, one byte each, with the mode in bits 4 to 6 of the byte.
// Index 3 (channel 4) reads ccmr_[1] shifted right by 12.
unsigned Timer::mode(std::size_t ch) const { return ccmr_[ch / 2] >> (8 * (ch % 2) + 4) & 7u; }

bool Timer::preloaded(std::size_t ch) const {
    return (ccmr_[ch / 2] >> (8 * (ch % 2) + 3) & 1u) != 0;
}

// The active set as the next update event would leave it. PSC is always buffered; ARR and each
// compare value are taken over only while their preload bit is set, otherwise the active value
// stays.
Timer::Shadow Timer::transferred() const {
    Shadow s = active_;
    s.psc = psc_;
    if ((cr1_ & CR1_ARPE) != 0) s.arr = arr_;
    for (std::size_t ch = 0; ch < 4; ++ch)
        if (preloaded(ch)) s.ccr[ch] = ccr_[ch];
    return s;
}

// A const query cannot call sync(), so once the transfer is due this answers with the values it
// will install.
Timer::Shadow Timer::view() const {
    return update_at_ && scheduler_.now() >= *update_at_ ? transferred() : active_;
}

std::uint32_t Timer::count_at(Duration t) const {
    if (!running()) return stopped_count_;
    // The division drops the unfinished tick, and the counter runs from 0 to ARR inclusive. With
    // ARR 999, 2500 ticks after the anchor give 2500 % 1000 = 500.
    return static_cast<std::uint32_t>(((t - anchor_) / tick()) %
                                      (static_cast<std::int64_t>(active_.arr) + 1));
}

std::uint32_t Timer::counter() const { return count_at(scheduler_.now()); }

Duration Timer::period() const {
    const Shadow s = view();
    // PSC and ARR both count from 0, hence the + 1. PSC 0 and ARR 999 on a 72 MHz clock give 1000
    // units, or 72 kHz.
    return clock_ * (static_cast<std::int64_t>(s.psc) + 1) * (static_cast<std::int64_t>(s.arr) + 1);
}

// Strictly after t: with a period of 1000 units and the anchor at 0, t = 999 gives 1000 but t =
// 1000 gives 2000. Callers pass a t no earlier than the anchor.
Duration Timer::next_update_after(Duration t) const {
    const Duration length = tick() * (static_cast<std::int64_t>(active_.arr) + 1);
    return anchor_ + length * ((t - anchor_) / length + 1);
}

std::uint32_t Timer::compare(int channel) const { return view().ccr[index(channel)]; }

double Timer::duty(int channel) const { return duty_of(view(), index(channel)); }

// Only PSC, ARR and the compare values come from s; enable, polarity, mode and the running state
// are read live, as they have no preload here.
double Timer::duty_of(const Shadow& s, std::size_t ch) const {
    if ((ccer_ >> (4 * ch) & 1u) == 0)
        return 0.0;  // output disabled: the timer does not drive the pin
    const double counts = static_cast<double>(s.arr) + 1.0;
    const auto high_counts = [&](std::uint32_t ccr) {
        // While counting, high for the counts below the compare value; a stopped
        // counter holds one level.
        if (!running()) return stopped_count_ < ccr ? 1.0 : 0.0;
        // A compare value beyond the period is clamped so the duty never exceeds 1. With ARR 999,
        // 250 gives 0.25, and 1000 or more gives 1.0.
        return static_cast<double>(std::min<std::uint32_t>(ccr, s.arr + 1)) / counts;
    };
    double ref = 0.0;
    switch (mode(ch)) {
        case kForceActive: ref = 1.0; break;
        case kPwm1: ref = high_counts(s.ccr[ch]); break;
        case kPwm2: ref = 1.0 - high_counts(s.ccr[ch]); break;
        default: ref = 0.0; break;  // frozen with nothing driving the reference, or forced inactive
    }
    // Polarity applies to forced levels too, but not to a disabled output, which has already
    // returned 0.
    const bool inverted = (ccer_ >> (4 * ch + 1) & 1u) != 0;
    return inverted ? 1.0 - ref : ref;
}

// Logs a channel only if its compare value or duty differs from the last entry, so calling it
// after every write is harmless. Exact comparison of the doubles works because equal inputs give
// equal results.
void Timer::record(Duration at) {
    for (std::size_t ch = 0; ch < 4; ++ch) {
        const DutyEvent event{at, active_.ccr[ch], duty_of(active_, ch)};
        const DutyEvent& last = history_[ch].back();
        if (last.compare == event.compare && last.duty == event.duty) continue;
        // The push may reallocate the vector, so last must not be used after it. Listeners run
        // afterwards and find the event already in the history.
        history_[ch].push_back(event);
        for (const auto& listener : listeners_) listener(static_cast<int>(ch) + 1, event);
    }
}

void Timer::schedule() {
    const Shadow next = transferred();
    const bool pending =
        next.psc != active_.psc || next.arr != active_.arr || next.ccr != active_.ccr;
    const std::optional<Duration> before = update_at_;
    update_at_.reset();
    // A stopped counter reaches no update event, so the transfer waits; the CR1 write that starts
    // the counter comes back through here and sets its time.
    if (pending && running()) update_at_ = next_update_after(scheduler_.now());
    if (update_at_ != before) scheduler_.reschedule();
}

// The caller passes the moment the event belongs to, which can be earlier than now. Anchoring
// there keeps the period's phase exact however late sync() is called. active_ must be replaced
// before record(), which reads it.
void Timer::update_event(Duration at) {
    active_ = transferred();
    anchor_ = at;
    stopped_count_ = 0;
    sr_ |= kUif;
    update_at_.reset();
    record(at);
}

void Timer::sync() {
    if (update_at_ && scheduler_.now() >= *update_at_) {
        update_event(*update_at_);
        scheduler_.reschedule();
    }
}

// Makes the counter read count from now on, using the current running state and tick. Callers
// therefore take the old count before they change either, and call this after.
void Timer::restart_count(std::uint32_t count) {
    if (running()) {
        anchor_ = scheduler_.now() - tick() * static_cast<std::int64_t>(count);
    } else {
        stopped_count_ = count;
    }
}

void Timer::clock_changed() {
    sync();
    // The count must be read with the old clock: 500 ticks of one unit would read as 250 if the
    // tick had already become two units.
    const std::uint32_t count = counter();
    clock_ = clocks_.timer_cycle(bus_);
    restart_count(count);
    schedule();
}

void Timer::check_channel_modes(std::uint32_t ccmr) {
    // Each half of the register configures one channel; its low two bits are zero for an output.
    for (int half = 0; half < 2; ++half) {
        const std::uint32_t byte = ccmr >> (8 * half) & 0xFFu;
        const unsigned oc_mode = byte >> 4 & 7u;
        if ((byte & 3u) != 0) {
            faults_.raise_fault(name_ + ": input capture is not modelled");
        } else if (oc_mode >= 1 && oc_mode <= 3) {
            faults_.raise_fault(name_ + ": output-compare mode " + std::to_string(oc_mode) +
                                " (match-driven levels) is not modelled");
        }
    }
}

std::uintptr_t Timer::read(std::uint32_t offset) {
    sync();
    switch (offset) {
        case kCr1: return cr1_;
        case kCr2: return cr2_;
        case kSmcr: return smcr_;
        case kDier: return dier_;
        case kSr: {
            // The update flag rises at every overflow; only that flag is modelled.
            std::uint32_t sr = sr_;
            // No event is run at an overflow, so the flag is derived: it is set if the first
            // period end after the last clear has passed. The later of the clear and the anchor is
            // used because periods are counted from the anchor.
            if (running() &&
                next_update_after(std::max(flags_cleared_, anchor_)) <= scheduler_.now())
                sr |= kUif;
            return sr;
        }
        case kEgr: return 0;
        case kCcmr1: return ccmr_[0];
        case kCcmr2: return ccmr_[1];
        case kCcer: return ccer_;
        case kCnt: return counter();
        case kPsc: return psc_;
        case kArr: return arr_;
        default:
            if (offset >= kCcr1 && offset <= kCcr4) return ccr_[(offset - kCcr1) / 4];
            faults_.unmodelled(*this, offset);
            return 0;
    }
}

void Timer::write(std::uint32_t offset, std::uintptr_t value) {
    sync();
    const auto v = static_cast<std::uint32_t>(value);
    const Duration now = scheduler_.now();
    switch (offset) {
        case kCr1: {
            if ((v & (CR1_DIR | CR1_CMS)) != 0) {
                faults_.raise_fault(name_ + ": only edge-aligned up-counting is modelled");
                return;
            }
            // counter() depends on the enable bit, so the count is taken before cr1_ changes.
            const std::uint32_t count = counter();
            const std::uint32_t old = cr1_;
            cr1_ = v & 0x3FFu;
            if (((old ^ cr1_) & CR1_CEN) != 0)
                restart_count(count);  // starting or stopping keeps the count
            break;
        }
        case kCr2: cr2_ = v & 0xF8u; break;
        case kSmcr: smcr_ = v & 0xFFF7u; break;
        case kDier: dier_ = v & 0x5F5Fu; break;
        case kSr:
            if ((v & kUif) == 0) {
                sr_ &= ~kUif;
                // Overflows up to this moment no longer count; the next one raises the flag again
                // in read().
                flags_cleared_ = now;
            }
            break;
        case kEgr:
            if ((v & EGR_UG) != 0) {
                // The counter restarts and every preload register is transferred now.
                update_event(now);
                restart_count(0);
            }
            break;
        case kCcmr1:
        case kCcmr2: {
            check_channel_modes(v);
            const std::size_t pair = offset == kCcmr1 ? 0 : 1;
            ccmr_[pair] = v & 0xFFFFu;
            // With its preload off a compare register acts at once.
            for (std::size_t ch = 2 * pair; ch < 2 * pair + 2; ++ch)
                if (!preloaded(ch)) active_.ccr[ch] = ccr_[ch];
            break;
        }
        case kCcer: ccer_ = v & 0x3333u; break;
        // The count is folded into the active period: with ARR 999, writing 1500 leaves 500.
        case kCnt: restart_count((v & 0xFFFFu) % (active_.arr + 1)); break;
        case kPsc: psc_ = v & 0xFFFFu; break;
        case kArr: {
            arr_ = v & 0xFFFFu;
            if ((cr1_ & CR1_ARPE) == 0) {
                // The count is taken under the old period, then folded into the new one: 700 with
                // a new ARR of 499 becomes 200.
                const std::uint32_t count = counter();
                active_.arr = arr_;
                restart_count(count % (arr_ + 1));
            }
            break;
        }
        default:
            if (offset >= kCcr1 && offset <= kCcr4) {
                const std::size_t ch = (offset - kCcr1) / 4;
                ccr_[ch] = v & 0xFFFFu;
                if (!preloaded(ch)) active_.ccr[ch] = ccr_[ch];
                break;
            }
            faults_.unmodelled(*this, offset);
            return;
    }
    // A write can change a duty at once or leave a transfer pending, so both steps follow every
    // accepted write.
    record(now);
    schedule();
}

}  // namespace sim
