/*
 * Keeps pending, active and enabled bits and a priority byte per exception, and decides from them
 * what preempts. Register writes and set_pending change the bits and call the on_pending callback
 * where a new preemption may result. to_take weighs highest_pending against execution_priority,
 * and activate and deactivate then carry the chosen exception through its life. synchronous judges
 * a fault raised on the spot without changing any state. active_count_ must equal the number of
 * bits set in active_, so whatever changes one updates the other.
 */
#include "nvic.h"

#include <algorithm>

namespace sim {

namespace {
constexpr std::uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300,
                        kIpr = 0x400, kIcsr = 0xD04, kShpr1 = 0xD18, kShpr3 = 0xD20, kShcsr = 0xD24,
                        kStir = 0xF00;
// Rounded up: 68 lines need 3 words, so each bank spans 12 bytes and the last word has only 4
// lines in it.
constexpr std::uint32_t kWords = (Nvic::kInterrupts + 31) / 32;
constexpr std::uint32_t kIprEnd = kIpr + Nvic::kInterrupts;

bool in_words(std::uint32_t offset, std::uint32_t base) {
    return offset >= base && offset < base + 4 * kWords;
}

// ICSR
constexpr std::uint32_t kNmiPendSet = 1u << 31, kPendSvSet = 1u << 28, kPendSvClr = 1u << 27,
                        kPendStSet = 1u << 26, kPendStClr = 1u << 25, kIsrPending = 1u << 22,
                        kRetToBase = 1u << 11;

// SHCSR: the active, pending and enable bits of the system exceptions that have them.
struct ShcsrBit {
    int exception;
    // Masks in SHCSR; pended is 0 where the table gives the exception no pending bit, and read and
    // write then leave its pending state out.
    std::uint32_t active, pended;
};
constexpr std::array<ShcsrBit, 7> kShcsrBits{{{Nvic::kMemManage, 1u << 0, 1u << 13},
                                              {Nvic::kBusFault, 1u << 1, 1u << 14},
                                              {Nvic::kUsageFault, 1u << 3, 1u << 12},
                                              {Nvic::kSvCall, 1u << 7, 1u << 15},
                                              {Nvic::kDebugMonitor, 1u << 8, 0},
                                              {Nvic::kPendSv, 1u << 10, 0},
                                              {Nvic::kSysTick, 1u << 11, 0}}};
constexpr std::uint32_t kFaultEnables = 0x70000;

// The system exceptions whose priority SHPR1-3 hold; the other bytes are reserved.
bool has_shpr_byte(int exception) {
    return (exception >= Nvic::kMemManage && exception <= Nvic::kUsageFault) ||
           exception == Nvic::kSvCall || exception == Nvic::kDebugMonitor ||
           exception == Nvic::kPendSv || exception == Nvic::kSysTick;
}
}  // namespace

bool Nvic::owns(std::uint32_t offset) {
    return (offset >= kIser && offset < kIpr + 4 * ((kInterrupts + 3) / 4)) || offset == kIcsr ||
           (offset >= kShpr1 && offset <= kShcsr) || offset == kStir;
}

// Leaves the two callbacks in place, so the core stays connected across a reset.
void Nvic::reset() {
    pending_.reset();
    active_.reset();
    active_count_ = 0;
    enabled_.reset();
    priority_.fill(0);
    prigroup_ = 0;
    shcsr_enables_ = 0;
}

std::uint8_t Nvic::priority_byte(int exception) const {
    return valid(exception) ? priority_[index(exception)] : 0;
}

int Nvic::priority(int exception) const {
    if (exception == kReset) return -3;
    if (exception == kNmi) return -2;
    if (exception == kHardFault) return -1;
    return priority_byte(exception);
}

// With PRIGROUP 4 the mask clears bits [4:0], so priority 0x70 has group priority 0x60; with
// PRIGROUP 7 every configurable priority falls into group 0.
int Nvic::group_priority(int exception) const {
    const int raw = priority(exception);
    if (raw < 0) return raw;
    // PRIGROUP n leaves bits [n:0] to the subpriority.
    return raw & ~((2 << prigroup_) - 1) & 0xFF;
}

// Lower numbers are more urgent. The result is the minimum of the active exceptions' group
// priorities and the masks' boost, so a mask can raise the urgency but never reduce it.
int Nvic::execution_priority(const Masks& masks) const {
    int highest = kThreadPriority;
    // Asked at every exception and every wait: only the set bits are visited.
    for (std::size_t n = active_._Find_first(); n < active_.size(); n = active_._Find_next(n))
        highest = std::min(highest, group_priority(static_cast<int>(n)));
    int boosted = kThreadPriority;
    // BASEPRI masks by group priority, as the exceptions' own priorities do.
    if ((masks.basepri & kImplementedPriorityBits) != 0)
        boosted = (masks.basepri & kImplementedPriorityBits) & ~((2 << prigroup_) - 1) & 0xFF;
    // Order matters: PRIMASK replaces a BASEPRI boost and FAULTMASK replaces both. A zero BASEPRI
    // masks nothing and leaves boosted at 256.
    if (masks.primask) boosted = 0;
    if (masks.faultmask) boosted = -1;
    return std::min(highest, boosted);
}

bool Nvic::enabled(int exception) const {
    if (!valid(exception)) return false;
    return exception < kFirstInterrupt || enabled_[index(exception)];
}

void Nvic::set_pending(int exception) {
    if (!valid(exception)) return;
    pending_[index(exception)] = true;
    notify();
}

void Nvic::clear_pending(int exception) {
    if (valid(exception)) pending_[index(exception)] = false;
}

std::optional<int> Nvic::highest_pending() const {
    if (pending_.none()) return std::nullopt;
    std::optional<int> best;
    for (std::size_t bit = pending_._Find_first(); bit < pending_.size();
         bit = pending_._Find_next(bit)) {
        const int n = static_cast<int>(bit);
        // Skips exception 1, Reset, and interrupts that are pending but disabled; those stay
        // pending and compete once enabled.
        if (n < kNmi || !enabled(n)) continue;
        // Ties in priority go to the lowest exception number: the first found.
        if (!best || priority(n) < priority(*best)) best = n;
    }
    return best;
}

std::optional<int> Nvic::to_take(const Masks& masks) const {
    const auto best = highest_pending();
    // highest_pending ranks by full priority, but preemption needs a strictly lower group
    // priority. Under PRIGROUP 4, a pending 0x60 beats a pending 0x70, yet cannot interrupt an
    // active 0x70, as both are in group 0x60.
    if (!best || group_priority(*best) >= execution_priority(masks)) return std::nullopt;
    return best;
}

void Nvic::activate(int exception) {
    if (!valid(exception)) return;
    pending_[index(exception)] = false;
    // Counted only on the change from inactive, so a repeated activation does not upset
    // active_count_.
    if (!active_[index(exception)]) ++active_count_;
    active_[index(exception)] = true;
}

bool Nvic::deactivate(int exception) {
    if (!active(exception)) return false;
    active_[index(exception)] = false;
    --active_count_;
    return true;
}

Nvic::Synchronous Nvic::synchronous(int exception, const Masks& masks) const {
    const int execution = execution_priority(masks);
    const bool configurable_fault = exception >= kMemManage && exception <= kUsageFault;
    // Enable bits 16, 17 and 18 belong to exceptions 4, 5 and 6; a UsageFault tests 1 << 18.
    const bool disabled =
        configurable_fault && (shcsr_enables_ & (1u << (16 + exception - kMemManage))) == 0;
    if (exception != kHardFault && !disabled && group_priority(exception) < execution)
        return {exception, false, false};
    // HardFault preempts everything but NMI, HardFault itself and FAULTMASK.
    if (execution <= -1) return {kHardFault, exception != kHardFault, true};
    // The second field, forced, is set only when another exception escalated; a HardFault raised
    // as such is not marked.
    return {kHardFault, exception != kHardFault, false};
}

std::uint32_t Nvic::word_of(const Bits& bits, std::uint32_t word) {
    std::uint32_t value = 0;
    for (std::uint32_t bit = 0; bit < 32; ++bit) {
        const std::uint32_t line = 32 * word + bit;
        if (line < kInterrupts && bits[kFirstInterrupt + line]) value |= 1u << bit;
    }
    return value;
}

std::optional<std::uint32_t> Nvic::read(std::uint32_t offset) const {
    // The set and clear banks read the same. Banks start 0x80 apart, so the low seven bits give
    // the place within one: 0x184 gives 4, word 1.
    if (in_words(offset, kIser) || in_words(offset, kIcer))
        return word_of(enabled_, (offset & 0x7F) / 4);
    if (in_words(offset, kIspr) || in_words(offset, kIcpr))
        return word_of(pending_, (offset & 0x7F) / 4);
    if (in_words(offset, kIabr)) return word_of(active_, (offset & 0x7F) / 4);
    if (offset >= kIpr && offset < kIprEnd + 3) {
        std::uint32_t word = 0;
        for (std::uint32_t i = 0; i < 4; ++i) {
            const std::uint32_t line = (offset & ~3u) - kIpr + i;
            if (line < kInterrupts)
                word |= std::uint32_t{priority_byte(kFirstInterrupt + static_cast<int>(line))}
                        << (8 * i);
        }
        return word;
    }
    if (offset >= kShpr1 && offset <= kShpr3) {
        std::uint32_t word = 0;
        for (int i = 0; i < 4; ++i) {
            // Byte 0 of SHPR1 belongs to exception 4, so 0xD20 covers 12 to 15, of which 13 is
            // reserved and reads as 0.
            const int exception = 4 + static_cast<int>(offset - kShpr1) + i;
            if (has_shpr_byte(exception))
                word |= std::uint32_t{priority_byte(exception)} << (8 * i);
        }
        return word;
    }
    if (offset == kShcsr) {
        std::uint32_t value = shcsr_enables_;
        for (const ShcsrBit& b : kShcsrBits) {
            if (active(b.exception)) value |= b.active;
            if (pending(b.exception)) value |= b.pended;
        }
        return value;
    }
    if (offset == kIcsr) {
        // Without a reader the running exception counts as 0, thread mode, which active() reports
        // as not active.
        const std::uint32_t ipsr = ipsr_ ? ipsr_() & 0x1FF : 0;
        std::uint32_t value = ipsr;
        // The exception number goes in from bit 12 up, whether or not the masks would let it be
        // taken.
        if (const auto next = highest_pending()) value |= static_cast<std::uint32_t>(*next) << 12;
        // No active exception other than the one running.
        const int others = active_count() - (active(static_cast<int>(ipsr)) ? 1 : 0);
        if (others == 0) value |= kRetToBase;
        // Disabled interrupts count here too, unlike in the number above.
        for (int n = kFirstInterrupt; n < kExceptions; ++n)
            if (pending_[index(n)]) value |= kIsrPending;
        if (pending(kNmi)) value |= kNmiPendSet;
        if (pending(kPendSv)) value |= kPendSvSet;
        if (pending(kSysTick)) value |= kPendStSet;
        return value;
    }
    if (offset == kStir) return 0;  // write-only
    return std::nullopt;
}

bool Nvic::write(std::uint32_t offset, std::uint32_t value) {
    const auto each_line = [&](std::uint32_t base, auto&& action) {
        const std::uint32_t word = (offset - base) / 4;
        for (std::uint32_t bit = 0; bit < 32; ++bit) {
            const std::uint32_t line = 32 * word + bit;
            if ((value & (1u << bit)) != 0 && line < kInterrupts)
                action(kFirstInterrupt + static_cast<int>(line));
        }
    };
    if (in_words(offset, kIser)) {
        each_line(kIser, [&](int n) { enabled_[index(n)] = true; });
        // An interrupt already pending preempts once enabled.
        notify();
    } else if (in_words(offset, kIcer)) {
        // No notify: taking enables away cannot make anything preempt. The same holds for clearing
        // pending bits below.
        each_line(kIcer, [&](int n) { enabled_[index(n)] = false; });
    } else if (in_words(offset, kIspr)) {
        each_line(kIspr, [&](int n) { pending_[index(n)] = true; });
        notify();
    } else if (in_words(offset, kIcpr)) {
        each_line(kIcpr, [&](int n) { pending_[index(n)] = false; });
    } else if (in_words(offset, kIabr)) {
        // read-only
    } else if (offset >= kIpr && offset < kIprEnd + 3) {
        for (std::uint32_t i = 0; i < 4; ++i) {
            const std::uint32_t line = (offset & ~3u) - kIpr + i;
            if (line < kInterrupts)
                priority_[index(kFirstInterrupt + static_cast<int>(line))] =
                    static_cast<std::uint8_t>(value >> (8 * i)) & kImplementedPriorityBits;
        }
        notify();
    } else if (offset >= kShpr1 && offset <= kShpr3) {
        for (int i = 0; i < 4; ++i) {
            const int exception = 4 + static_cast<int>(offset - kShpr1) + i;
            if (has_shpr_byte(exception))
                priority_[index(exception)] =
                    static_cast<std::uint8_t>(value >> (8 * i)) & kImplementedPriorityBits;
        }
        notify();
    } else if (offset == kShcsr) {
        // The active and pended bits are writable, for an operating system's
        // context switch; the enables decide whether a fault escalates.
        shcsr_enables_ = value & kFaultEnables;
        for (const ShcsrBit& b : kShcsrBits) {
            // A write replaces these bits rather than adding to them: a 0 clears the state, so
            // software has to write back what it wants kept.
            active_[index(b.exception)] = (value & b.active) != 0;
            if (b.pended != 0) pending_[index(b.exception)] = (value & b.pended) != 0;
        }
        active_count_ = static_cast<int>(active_.count());
        notify();
    } else if (offset == kIcsr) {
        if ((value & kNmiPendSet) != 0) pending_[index(kNmi)] = true;
        // Clear comes before set, so a write with both bits leaves the exception pending.
        if ((value & kPendSvClr) != 0) pending_[index(kPendSv)] = false;
        if ((value & kPendSvSet) != 0) pending_[index(kPendSv)] = true;
        if ((value & kPendStClr) != 0) pending_[index(kSysTick)] = false;
        if ((value & kPendStSet) != 0) pending_[index(kSysTick)] = true;
        notify();
    } else if (offset == kStir) {
        // set_pending does the notifying; a number above 67 is ignored, though the write still
        // counts as handled.
        if ((value & 0x1FF) < kInterrupts)
            set_pending(kFirstInterrupt + static_cast<int>(value & 0x1FF));
    } else {
        return false;
    }
    return true;
}

}  // namespace sim
