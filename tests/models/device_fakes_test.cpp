// Devices on a fixture of fakes instead of a board: what a device owes its
// surroundings through its narrow interfaces, seen where a whole board would
// hide it. A moment that moves without a word to the scheduler is only missed
// on a board when nothing else happens to wake it; a line raised for the wrong
// exception, a reset asked for by a stray write, or DMA transfers read before
// the ADC has produced them all look like slightly wrong timing there.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "dma.h"
#include "fault_sink.h"
#include "interrupt_line.h"
#include "iwdg.h"
#include "manual_bits.h"
#include "rcc.h"
#include "reset_line.h"
#include "scheduler.h"
#include "scs.h"
#include "timer.h"

namespace {

using sim::Duration;

struct FakeScheduler final : sim::Scheduler {
    FakeScheduler() { now_ = Duration{1000}; }
    void set_now(Duration t) { now_ = t; }
    void reschedule() override { ++reschedules; }
    void notify() override {}
    int reschedules = 0;
};

struct FaultLog final : sim::FaultSink {
    void raise_fault(const std::string& message) override { messages.push_back(message); }
    std::vector<std::string> messages;
};

struct RaisedExceptions final : sim::InterruptController {
    void raise(int exception) override { raised.push_back(exception); }
    std::vector<int> raised;
};

struct ResetRequests final : sim::ResetLine {
    void system_reset(sim::ResetSource source) override { sources.push_back(source); }
    std::vector<sim::ResetSource> sources;
};

// Register offsets inside each device's block, from the reference manuals.
constexpr std::uint32_t kStkCtrl = 0x010, kStkLoad = 0x014, kStkVal = 0x018, kAircr = 0xD0C;
constexpr std::uint32_t kRccCfgr = 0x04;
constexpr std::uint32_t kTimCr1 = 0x00, kTimArr = 0x2C;
constexpr std::uint32_t kIwdgKr = 0x00;
constexpr std::uint32_t kDmaCcr1 = 0x08, kDmaCndtr1 = 0x0C, kDmaCpar1 = 0x10, kDmaCmar1 = 0x14;
constexpr std::uint32_t kAdc1Dr = 0x4001244C;

// The reset clock: HSI at 8 MHz, nine units of virtual time a cycle.
constexpr std::int64_t kHsiCycle = 9;

// The parts a board would wire, with fakes for the board itself: the clock tree
// tells SysTick and the timer of a clock change, as the board does.
struct Parts {
    Parts() {
        rcc.on_clock_change([this](Duration old_hclk) {
            scs.clock_changed(old_hclk);
            tim2.clock_changed();
        });
    }
    FakeScheduler scheduler;
    FaultLog faults;
    RaisedExceptions interrupts;
    ResetRequests resets;
    sim::Rcc rcc{scheduler, faults, true, std::chrono::milliseconds(2)};
    sim::Scs scs{scheduler, faults, rcc, sim::InterruptLine{interrupts, 15}, resets};
    sim::Timer tim2{scheduler, faults, rcc, "TIM2", sim::Bus::APB1};
    sim::Iwdg iwdg{scheduler, faults};

    // SysTick counting a reload of `load` from a cleared counter, on HCLK / 8.
    void start_systick(std::uint32_t load, std::uint32_t ctrl) {
        scs.write(kStkLoad, load);
        scs.write(kStkVal, 0);
        scs.write(kStkCtrl, ctrl);
    }
};

// Each action moves a moment the device reports to the scheduler: the device
// must say so (or the board sleeps through it), and the moment must be the
// manual's.
struct MovedMoment {
    const char* name;
    std::function<void(Parts&)> act;
    std::function<std::optional<Duration>(const Parts&)> moment;
    std::int64_t expected_after_act;  // units of virtual time after the action
    friend void PrintTo(const MovedMoment& c, std::ostream* os) { *os << c.name; }
};

const MovedMoment kMovedMoments[] = {
    {"SysTickStarts", [](Parts& p) { p.start_systick(8999, manual::systick::CTRL_ENABLE); },
     [](const Parts& p) { return p.scs.next_wrap(); },
     // 9000 counts of HCLK / 8.
     9000 * 8 * kHsiCycle},
    {"SysTickStartsOnTheCoreClock",
     [](Parts& p) {
         p.start_systick(8999, manual::systick::CTRL_ENABLE | manual::systick::CTRL_CLKSOURCE);
     },
     [](const Parts& p) { return p.scs.next_wrap(); }, 9000 * kHsiCycle},
    {"SysTickKeepsItsCountsWhenTheCoreClockHalves",
     [](Parts& p) {
         p.start_systick(8999, manual::systick::CTRL_ENABLE | manual::systick::CTRL_CLKSOURCE);
         p.scheduler.reschedules = 0;
         p.rcc.write(kRccCfgr, 0x8u << 4);  // HPRE: SYSCLK / 2
     },
     [](const Parts& p) { return p.scs.next_wrap(); }, 9000 * 2 * kHsiCycle},
    {"TimerPreloadWaitsForTheUpdate",
     [](Parts& p) {
         p.tim2.write(kTimCr1, manual::tim::CR1_ARPE | manual::tim::CR1_CEN);
         p.scheduler.reschedules = 0;
         p.tim2.write(kTimArr, 999);
     },
     [](const Parts& p) { return p.tim2.next_change(); },
     // The period in progress ends after ARR's reset value of 0xFFFF + 1 counts.
     0x10000 * kHsiCycle},
    {"WatchdogStarts", [](Parts& p) { p.iwdg.write(kIwdgKr, 0xCCCC); },
     [](const Parts& p) { return p.iwdg.expiry(); },
     // 0xFFF + 1 counts of LSI / 4.
     0x1000 * 4 * sim::Iwdg::kLsiCycle.count()},
};

class MovedMoments : public testing::TestWithParam<MovedMoment> {};

TEST_P(MovedMoments, TellTheScheduler) {
    const MovedMoment& c = GetParam();
    Parts parts;
    const Duration at = parts.scheduler.now();
    c.act(parts);
    EXPECT_GT(parts.scheduler.reschedules, 0) << "the moment moved without a word";
    const std::optional<Duration> moment = c.moment(parts);
    ASSERT_TRUE(moment.has_value());
    EXPECT_EQ(moment->count() - at.count(), c.expected_after_act);
    EXPECT_TRUE(parts.faults.messages.empty()) << parts.faults.messages.front();
}

INSTANTIATE_TEST_SUITE_P(Devices, MovedMoments, testing::ValuesIn(kMovedMoments),
                         [](const auto& p) { return std::string(p.param.name); });

// SysTick raises exception 15 on its line at a wrap only with TICKINT; COUNTFLAG
// sets either way.
struct WrapCase {
    const char* name;
    std::uint32_t ctrl;
    std::vector<int> raised;
    friend void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }
};

class SysTickLine : public testing::TestWithParam<WrapCase> {};

TEST_P(SysTickLine, RaisesOnlyWithTickint) {
    const WrapCase& c = GetParam();
    Parts parts;
    parts.start_systick(99, c.ctrl);
    parts.scheduler.set_now(*parts.scs.next_wrap());
    EXPECT_EQ(parts.scs.take_wrap(), !c.raised.empty());
    EXPECT_EQ(parts.interrupts.raised, c.raised);
    EXPECT_NE(parts.scs.read(kStkCtrl) & manual::systick::CTRL_COUNTFLAG, 0u);
}

INSTANTIATE_TEST_SUITE_P(Scs, SysTickLine,
                         testing::Values(WrapCase{"Tickint",
                                                  manual::systick::CTRL_ENABLE |
                                                      manual::systick::CTRL_TICKINT,
                                                  {15}},
                                         WrapCase{"NoTickint", manual::systick::CTRL_ENABLE, {}}),
                         [](const auto& p) { return std::string(p.param.name); });

// AIRCR asks the reset circuit for a system reset only with its key.
TEST(ScsResetLine, SysresetreqNeedsTheKey) {
    Parts parts;
    parts.scs.write(kAircr, 0x00000004);  // SYSRESETREQ without VECTKEY
    EXPECT_TRUE(parts.resets.sources.empty());
    parts.scs.write(kAircr, 0x05FA0004);
    EXPECT_EQ(parts.resets.sources, std::vector<sim::ResetSource>{sim::ResetSource::Software});
}

// DMA1 channel 1 with memory of its own and a requester that produces its
// transfers only when asked, as the ADC does.
struct Memory final : sim::DmaMemory {
    bool write_memory(std::uintptr_t address, const void* data, std::size_t size) override {
        if (address < base || address + size > base + bytes.size()) return false;
        std::memcpy(bytes.data() + (address - base), data, size);
        return true;
    }
    std::uintptr_t base = 0x20000000;
    std::vector<unsigned char> bytes = std::vector<unsigned char>(16);
};

struct LazyRequester final : sim::DmaRequester {
    void sync() override {
        dma->deliver(due, [](std::uint64_t k) { return static_cast<std::uint16_t>(0x100 + k); });
        due = 0;
    }
    void invalidate() override { ++invalidations; }
    sim::Dma* dma = nullptr;
    std::uint64_t due = 0;
    int invalidations = 0;
};

struct DmaParts {
    DmaParts() {
        requester.dma = &dma;
        dma.connect(requester);
    }
    // Four halfwords from ADC1's data register into memory at `cmar`.
    void enable(std::uintptr_t cmar) {
        dma.write(kDmaCpar1, kAdc1Dr);
        dma.write(kDmaCmar1, cmar);
        dma.write(kDmaCndtr1, 4);
        dma.write(kDmaCcr1, manual::dma::CCR_EN | manual::dma::CCR_MINC | 0x100u  // PSIZE 16
                                | 0x400u);                                        // MSIZE 16
    }
    FaultLog faults;
    Memory memory;
    LazyRequester requester;
    sim::Dma dma{faults, memory};
};

TEST(DmaOnFakes, ReadsBringTheRequesterUpToDateFirst) {
    DmaParts parts;
    parts.enable(parts.memory.base);
    EXPECT_GT(parts.requester.invalidations, 0) << "a new set-up changes what the ring gets";
    parts.requester.due = 3;  // three conversions done, not yet produced
    EXPECT_EQ(parts.dma.read(kDmaCndtr1), 1u);
    std::uint16_t third = 0;
    std::memcpy(&third, parts.memory.bytes.data() + 4, 2);
    EXPECT_EQ(third, 0x102);
    EXPECT_TRUE(parts.faults.messages.empty());
}

TEST(DmaOnFakes, AStoreOutsideMemoryEndsTheRun) {
    DmaParts parts;
    parts.enable(0x20001000);
    parts.requester.due = 1;
    parts.dma.read(kDmaCndtr1);
    ASSERT_EQ(parts.faults.messages.size(), 1u);
    EXPECT_EQ(parts.faults.messages.front(), "DMA1 writes to 0x20001000, outside RAM");
}

}  // namespace
