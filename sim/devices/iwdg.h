// The independent watchdog (IWDG): a 12-bit down-counter clocked by the LSI
// through a prescaler of 4 to 256. Writing 0xCCCC to KR starts it (from 0xFFF)
// and nothing stops it but a reset of the chip; 0xAAAA reloads it from RLR;
// 0x5555 opens PR and RLR to writes, and any other key closes them again. When
// the counter reaches 0 the chip is reset.
//
// The LSI is modelled at its typical 40 kHz (the data sheet gives 30 to 60 kHz
// over parts, supply and temperature): a firmware whose window holds its longest
// blocking work at 60 kHz holds it here with margin. A write to PR or RLR
// reaches the counter's clock domain 5 LSI cycles later (PVU, RVU read 1 in SR
// meanwhile), and the counter uses the new values from its next reload on. SR
// next changes when the first update in flight completes.
//
// Nothing here is ticked: the watchdog only knows when it was last loaded, and
// tells the scheduler when its expiry moves.
#pragma once

#include <cstdint>
#include <optional>

#include "device.h"
#include "fault_sink.h"
#include "scheduler.h"
#include "virtual_time.h"

namespace sim {

class Iwdg final : public Device {
public:
    Iwdg(Scheduler& scheduler, FaultSink& faults) : scheduler_(scheduler), faults_(faults) {}

    std::string_view name() const override { return "IWDG"; }
    std::uintptr_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uintptr_t value) override;
    std::optional<Duration> next_change_of(std::uint32_t offset) const override {
        if (offset != 0x0C) return Duration::max();
        if (pr_done_ && (!rlr_done_ || *pr_done_ <= *rlr_done_)) return pr_done_;
        return rlr_done_ ? rlr_done_ : std::optional<Duration>(Duration::max());
    }
    void reset() override;

    static constexpr std::int64_t kLsiHz = 40'000;
    static constexpr Duration kLsiCycle{kReferenceHz / kLsiHz};
    // LSI cycles a write to PR or RLR takes to reach the counter.
    static constexpr int kUpdateCycles = 5;

    bool running() const { return running_; }
    // When the counter reaches 0, unless the firmware reloads it before; nullopt
    // while the watchdog has not been started.
    // Inline: the board asks at every tick.
    std::optional<Duration> expiry() const {
        if (!running_) return std::nullopt;
        // A count of n reaches 0 after n + 1 periods: RLR 0 gives one period, 0xFFF 4096.
        return loaded_at_ + count_period() * (static_cast<std::int64_t>(loaded_count_) + 1);
    }
    // The time one count of the counter takes, with the prescaler in effect
    // (PR 6 and 7 both divide by 256).
    Duration count_period() const {
        return kLsiCycle * (std::int64_t{4} << (prescaler_ < 6 ? prescaler_ : 6));
    }

private:
    void settle();  // carries out the updates of PR and RLR that have completed
    void load(std::uint32_t count);

    Scheduler& scheduler_;
    FaultSink& faults_;
    bool running_ = false;
    bool access_ = false;                           // PR and RLR open to writes
    std::uint32_t pr_ = 0, rlr_ = 0xFFF;            // as written
    std::uint32_t prescaler_ = 0, reload_ = 0xFFF;  // as the counter uses them
    std::optional<Duration> pr_done_, rlr_done_;    // updates in flight
    Duration loaded_at_{0};
    std::uint32_t loaded_count_ = 0xFFF;
};

}  // namespace sim
