/*
 * Register side of the independent watchdog. No counter is stepped here: load notes the start
 * count and its time, then calls for a reschedule. Values written to PR and RLR take effect only
 * after a delay; settle, called first in read and write, moves those that are due into prescaler_
 * and reload_.
 */
#include "iwdg.h"

#include "stm32f10x.h"

namespace sim {

using namespace iwdg_bits;

// Stopped, PR 0, RLR 0xFFF: the software watchdog starts only when the image asks.
void Iwdg::reset() {
    running_ = false;
    access_ = false;
    pr_ = prescaler_ = 0;
    rlr_ = reload_ = 0xFFF;
    pr_done_.reset();
    rlr_done_.reset();
    loaded_count_ = 0xFFF;
}

void Iwdg::settle() {
    const Duration now = scheduler_.now();
    if (pr_done_ && *pr_done_ <= now) {
        prescaler_ = pr_;
        pr_done_.reset();
    }
    if (rlr_done_ && *rlr_done_ <= now) {
        reload_ = rlr_;
        rlr_done_.reset();
    }
}

void Iwdg::load(std::uint32_t count) {
    loaded_at_ = scheduler_.now();
    loaded_count_ = count;
    scheduler_.reschedule();
}

std::uintptr_t Iwdg::read(std::uint32_t offset) {
    settle();
    switch (offset) {
        case 0x00: return 0;  // KR is write-only
        case 0x04: return pr_;
        case 0x08: return rlr_;
        case 0x0C: return (pr_done_ ? SR_PVU : 0u) | (rlr_done_ ? SR_RVU : 0u);
        default: faults_.unmodelled(*this, offset); return 0;
    }
}

void Iwdg::write(std::uint32_t offset, std::uintptr_t value) {
    settle();
    const auto v = static_cast<std::uint32_t>(value);
    switch (offset) {
        case 0x00:
            switch (v & 0xFFFFu) {
                // Returns early to keep access open; any other key closes it below, while PR and
                // RLR writes leave it open.
                case KR_ACCESS: access_ = true; return;
                // Loads the value in effect, not the one last written: after a reset, a reload
                // right behind the first RLR write still loads 0xFFF.
                case KR_RELOAD: load(reload_); break;
                case KR_START:
                    // Started from the counter's reset value, not from RLR.
                    if (!running_) {
                        running_ = true;
                        load(0xFFF);
                    }
                    break;
                default: break;
            }
            access_ = false;
            return;
        case 0x04:
            if (!access_) return;  // write-protected
            pr_ = v & PR_PR;
            // A second write while one is pending restarts the wait, and the first value never
            // reaches prescaler_.
            pr_done_ = scheduler_.now() + kLsiCycle * kUpdateCycles;
            return;
        case 0x08:
            if (!access_) return;
            rlr_ = v & RLR_RL;
            rlr_done_ = scheduler_.now() + kLsiCycle * kUpdateCycles;
            return;
        case 0x0C: return;  // SR is read-only
        default: faults_.unmodelled(*this, offset);
    }
}

}  // namespace sim
