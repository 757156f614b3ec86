#include "scs.h"

#include "stm32f10x.h"

namespace sim {

using namespace systick_bits;

namespace {
constexpr std::uint32_t kSysTick = 0x010;
constexpr std::uint32_t kScb = 0xD00;
}  // namespace

Duration Scs::counter_cycle() const {
    const Duration hclk = clocks_.hclk_cycle();
    return (ctrl_ & CTRL_CLKSOURCE) != 0 ? hclk : hclk * 8;
}

// Counts from `from` clocks before 0; from 0 the counter reloads LOAD on the next clock.
void Scs::count_from(std::uint32_t from) {
    from_zero_ = from == 0;
    count_length_ = from_zero_ ? static_cast<std::int64_t>(load_) + 1 : from;
    if ((ctrl_ & CTRL_ENABLE) != 0 && (load_ != 0 || !from_zero_)) {
        next_wrap_ = scheduler_.now() + counter_cycle() * count_length_;
    } else {
        next_wrap_.reset();
        held_ = from_zero_ ? 0 : from;
    }
    scheduler_.reschedule();
}

std::uint32_t Scs::current_value() const {
    if (!next_wrap_) return held_;
    const std::int64_t remaining = (*next_wrap_ - scheduler_.now()) / counter_cycle();
    // Just past a wrap the counter stands at 0 until the next clock reloads it.
    if (from_zero_ && remaining >= count_length_) return 0;
    return static_cast<std::uint32_t>(remaining);
}

void Scs::reset() {
    ctrl_ = 0;
    load_ = 0;
    next_wrap_.reset();
    count_length_ = kValueAtReset;  // SysTick's current value is unknown after any reset
    from_zero_ = false;
    held_ = kValueAtReset;
    reset_core_state();
    scheduler_.reschedule();
}

bool Scs::systick_interrupts() const {
    return (ctrl_ & CTRL_ENABLE) != 0 && (ctrl_ & CTRL_TICKINT) != 0 && next_wrap_.has_value();
}

bool Scs::take_wrap() {
    ctrl_ |= CTRL_COUNTFLAG;
    // A reload of 0 leaves the counter at 0: no further wraps.
    if (load_ == 0) {
        next_wrap_.reset();
        held_ = 0;
    } else {
        *next_wrap_ += period();
    }
    from_zero_ = true;
    count_length_ = static_cast<std::int64_t>(load_) + 1;
    if ((ctrl_ & CTRL_TICKINT) == 0) return false;
    systick_line_.raise();
    return true;
}

void Scs::clock_changed(Duration old_hclk) {
    if (!next_wrap_) return;
    // The cycles still to count keep their number; each now lasts as long as the new clock says.
    const Duration now = scheduler_.now();
    const auto remaining_cycles = (*next_wrap_ - now) / old_hclk;
    next_wrap_ = now + clocks_.hclk_cycle() * remaining_cycles;
    scheduler_.reschedule();
}

void Scs::record_fault(FaultRecord record, std::uint32_t address) {
    constexpr std::uint32_t kMmarValid = 1u << 7, kBfarValid = 1u << 15;
    switch (record) {
        case FaultRecord::kInstructionAccessViolation: cfsr_ |= 1u << 0; break;
        case FaultRecord::kDataAccessViolation:
            cfsr_ |= 1u << 1 | kMmarValid;
            mmfar_ = address;
            break;
        case FaultRecord::kMemManageStacking: cfsr_ |= 1u << 4; break;
        case FaultRecord::kInstructionBusError: cfsr_ |= 1u << 8; break;
        case FaultRecord::kPreciseBusError:
            cfsr_ |= 1u << 9 | kBfarValid;
            bfar_ = address;
            break;
        case FaultRecord::kUnstackingError: cfsr_ |= 1u << 11; break;
        case FaultRecord::kStackingError: cfsr_ |= 1u << 12; break;
        case FaultRecord::kUndefinedInstruction: cfsr_ |= 1u << 16; break;
        case FaultRecord::kInvalidState: cfsr_ |= 1u << 17; break;
        case FaultRecord::kInvalidPc: cfsr_ |= 1u << 18; break;
        case FaultRecord::kNoCoprocessor: cfsr_ |= 1u << 19; break;
        case FaultRecord::kUnaligned: cfsr_ |= 1u << 24; break;
        case FaultRecord::kDivideByZero: cfsr_ |= 1u << 25; break;
        case FaultRecord::kVectorTable: hfsr_ |= 1u << 1; break;
        case FaultRecord::kForced: hfsr_ |= 1u << 30; break;
        case FaultRecord::kDebugEvent: hfsr_ |= 1u << 31; break;
    }
}

void Scs::reset_core_state() {
    nvic_.reset();
    vtor_ = 0;
    ccr_ = 0;
    cfsr_ = hfsr_ = bfar_ = mmfar_ = 0;
    if (on_ccr_) on_ccr_();
}

std::optional<Duration> Scs::next_change_of(std::uint32_t offset) const {
    // COUNTFLAG sets at the next wrap; the current value changes every cycle.
    if (offset == kSysTick + 0x0) return next_wrap_.value_or(Duration::max());
    if (offset == kSysTick + 0x8) return std::nullopt;
    return Duration::max();
}

std::uintptr_t Scs::read(std::uint32_t offset) {
    switch (offset) {
        case kSysTick + 0x0: {
            const std::uint32_t value = ctrl_;
            ctrl_ &= ~CTRL_COUNTFLAG;
            return value;
        }
        case kSysTick + 0x4: return load_;
        case kSysTick + 0x8: return current_value();
        case kSysTick + 0xC: return 9000;     // 1 ms at HCLK / 8 = 9 MHz
        case kScb + 0x00: return 0x411FC231;  // Cortex-M3 r1p1
        case kScb + 0x08: return vtor_;
        case kScb + 0x0C: return 0xFA050000u | nvic_.priority_group() << 8;
        case kScb + 0x14: return ccr_;
        case kScb + 0x28: return cfsr_;
        case kScb + 0x2C: return hfsr_;
        case kScb + 0x34: return mmfar_;
        case kScb + 0x38: return bfar_;
        default:
            if (Nvic::owns(offset)) {
                if (const auto value = nvic_.read(offset)) return *value;
            }
            faults_.unmodelled(*this, offset);
            return 0;
    }
}

void Scs::write(std::uint32_t offset, std::uintptr_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    switch (offset) {
        case kSysTick + 0x0: {
            const std::uint32_t old = ctrl_;
            // Stopping, starting or changing the clock keeps the count where it is.
            const std::uint32_t count = current_value();
            ctrl_ = (ctrl_ & CTRL_COUNTFLAG) | (v & (CTRL_ENABLE | CTRL_TICKINT | CTRL_CLKSOURCE));
            if ((old ^ ctrl_) & (CTRL_ENABLE | CTRL_CLKSOURCE)) count_from(count);
            break;
        }
        case kSysTick + 0x4: load_ = v & 0x00FFFFFFu; break;
        case kSysTick + 0x8:
            // Any write clears the counter: it reloads and counts a whole period again.
            ctrl_ &= ~CTRL_COUNTFLAG;
            count_from(0);
            break;
        case kScb + 0x08: vtor_ = v & 0x3FFFFF80u; break;
        case kScb + 0x0C:
            if ((v >> 16) != 0x05FA) break;  // writes without the key are ignored
            nvic_.set_priority_group(v >> 8);
            if ((v & 0x4u) != 0) resets_.system_reset(ResetSource::Software);  // SYSRESETREQ
            break;
        case kScb + 0x14:
            ccr_ = v & 0x31Bu;
            if (on_ccr_) on_ccr_();
            break;
        case kScb + 0x28: cfsr_ &= ~v; break;  // the status bits clear by writing 1
        case kScb + 0x2C: hfsr_ &= ~v; break;
        case kScb + 0x34: mmfar_ = v; break;
        case kScb + 0x38: bfar_ = v; break;
        default:
            if (!Nvic::owns(offset) || !nvic_.write(offset, v)) {
                faults_.unmodelled(*this, offset);
            }
    }
}

}  // namespace sim
