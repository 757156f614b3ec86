// The system bus and the scheduler on a few real devices and fakes for the
// board: what the address map and the clock gates let through, and how far the
// scheduler moves time when a core waits. On a whole board a gate that lets an
// unclocked peripheral answer, an offset counted from the wrong base, or a wait
// skipped past a SysTick tick show only as a slightly different run.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "adc.h"
#include "analog.h"
#include "device.h"
#include "dma.h"
#include "event_scheduler.h"
#include "fault_sink.h"
#include "interrupt_line.h"
#include "iwdg.h"
#include "manual_bits.h"
#include "rcc.h"
#include "reset_line.h"
#include "scs.h"
#include "system_bus.h"
#include "timer.h"

namespace {

using sim::Duration;

// A register block that records what reaches it.
struct Probe final : sim::Device {
    std::string_view name() const override { return "PROBE"; }
    std::uintptr_t read(std::uint32_t offset) override {
        reads.push_back(offset);
        return value;
    }
    void write(std::uint32_t offset, std::uintptr_t v) override { writes.emplace_back(offset, v); }
    void reset() override {}
    std::optional<Duration> next_change_of(std::uint32_t /*offset*/) const override {
        return change;
    }
    std::uint32_t value = 0x1234;
    std::optional<Duration> change = Duration::max();
    std::vector<std::uint32_t> reads;
    std::vector<std::pair<std::uint32_t, std::uintptr_t>> writes;
};

// Every fault raised, the first one as the board records it.
struct FaultLog final : sim::FaultSink {
    void raise_fault(const std::string& message) override {
        messages.push_back(message);
        if (!first) first = message;
    }
    std::vector<std::string> messages;
    std::optional<std::string> first;
};

struct Owner final : sim::EventScheduler::Owner {
    void before_tick() override { ++ticks; }
    void watchdog_expired() override { ++watchdog; }
    void stop() override { ++stops; }
    int ticks = 0, watchdog = 0, stops = 0;
};

struct RaisedExceptions final : sim::InterruptController {
    void raise(int exception) override { raised.push_back(exception); }
    std::vector<int> raised;
};

struct NoResets final : sim::ResetLine {
    void system_reset(sim::ResetSource /*source*/) override {}
};

struct NoMemory final : sim::DmaMemory {
    bool write_memory(std::uintptr_t /*address*/, const void* /*data*/,
                      std::size_t /*size*/) override {
        return false;
    }
};

// Where the probes sit: one behind USART1's clock gate (APB2ENR bit 14), one
// ungated, and one across four pages of the system control space.
constexpr std::uint32_t kGatedBase = 0x40013800;
constexpr std::uint32_t kUngatedBase = 0x40003000;
constexpr std::uint32_t kWideBase = 0xE000E000;
constexpr std::uint32_t kRccApb2enr = 0x18;
constexpr std::uint32_t kApb2enrUsart1 = 1u << 14;
constexpr std::uint32_t kStkCtrl = 0x010, kStkLoad = 0x014, kStkVal = 0x018;

// The reset clock: HSI at 8 MHz, nine units of virtual time a core cycle.
constexpr std::int64_t kHsiCycle = 9;
constexpr Duration kAccess{sim::EventScheduler::kAccessCycles * kHsiCycle};

// The scheduler and the bus with the devices whose moments the scheduler serves,
// wired as the board wires them.
struct Parts {
    Parts() {
        scheduler.attach({rcc, scs, {&tim2, &tim3}, iwdg, adc, bus});
        bus.map(kGatedBase, 0x400, gated, sim::SystemBus::ClockGate{sim::Bus::APB2, 14});
        bus.map(kUngatedBase, 0x400, ungated, std::nullopt);
        bus.map(kWideBase, 0x1000, wide, std::nullopt);
        scheduler.reschedule();
    }
    // SysTick wrapping every `counts` counts of HCLK / 8, raising its exception.
    Duration start_systick(std::uint32_t counts) {
        scs.write(kStkLoad, counts - 1);
        scs.write(kStkVal, 0);
        scs.write(kStkCtrl, manual::systick::CTRL_ENABLE | manual::systick::CTRL_TICKINT);
        return scheduler.now() + Duration{counts * 8 * kHsiCycle};
    }
    // One read of the ungated probe by a loop, as the host bus notes it.
    void poll() { scheduler.note_poll(kUngatedBase, static_cast<std::uint32_t>(ungated.value)); }

    FaultLog faults;
    Owner owner;
    RaisedExceptions interrupts;
    NoResets resets;
    NoMemory memory;
    sim::EventScheduler scheduler{owner, faults, faults.first};
    sim::Rcc rcc{scheduler, faults, true, std::chrono::milliseconds(2)};
    sim::Scs scs{scheduler, faults, rcc, sim::InterruptLine{interrupts, 15}, resets};
    sim::Timer tim2{scheduler, faults, rcc, "TIM2", sim::Bus::APB1};
    sim::Timer tim3{scheduler, faults, rcc, "TIM3", sim::Bus::APB1};
    sim::Iwdg iwdg{scheduler, faults};
    sim::AnalogFrontEnd analog;
    sim::Dma dma{faults, memory};
    sim::Adc adc{scheduler, faults, rcc, analog, dma, sim::AdcChannelInputs{}};
    sim::SystemBus bus{rcc, faults};
    Probe gated, ungated, wide;
};

// ---- the bus ---------------------------------------------------------------

struct BusAccess {
    const char* name;
    bool clock_on;  // USART1's enable bit set first
    std::uint32_t address;
    bool write;
    Probe Parts::*reaches;     // the probe the access must reach, or null
    std::uint32_t offset;      // the offset it must see there
    std::uint32_t read_value;  // what a read gives
    const char* fault;         // the fault it must raise, or null
    friend void PrintTo(const BusAccess& c, std::ostream* os) { *os << c.name; }
};

constexpr Probe Parts::*kNowhere = nullptr;

const BusAccess kBusAccesses[] = {
    {"GatedDeviceWithItsClockOffReadsZero", false, kGatedBase + 4, false, kNowhere, 0, 0, nullptr},
    {"GatedDeviceWithItsClockOffIgnoresAWrite", false, kGatedBase + 4, true, kNowhere, 0, 0,
     nullptr},
    {"GatedDeviceWithItsClockOnIsRead", true, kGatedBase + 4, false, &Parts::gated, 4, 0x1234,
     nullptr},
    {"GatedDeviceWithItsClockOnIsWritten", true, kGatedBase + 8, true, &Parts::gated, 8, 0,
     nullptr},
    {"UngatedDeviceNeedsNoClock", false, kUngatedBase + 0x10, false, &Parts::ungated, 0x10, 0x1234,
     nullptr},
    {"WideDeviceCountsFromItsBaseNotItsPage", false, kWideBase + 0xD0C, false, &Parts::wide, 0xD0C,
     0x1234, nullptr},
    {"UnmappedPageFaultsOnARead", true, 0x40013C00, false, kNowhere, 0, 0,
     "read of unmapped address 0x40013C00"},
    {"UnmappedPageFaultsOnAWrite", true, 0x40013C00, true, kNowhere, 0, 0,
     "write of unmapped address 0x40013C00"},
    {"AddressOutsideEveryWindowFaults", true, 0x50000000, false, kNowhere, 0, 0,
     "read of unmapped address 0x50000000"},
};

class BusAccesses : public testing::TestWithParam<BusAccess> {};

TEST_P(BusAccesses, ReachOnlyAClockedMappedDevice) {
    const BusAccess& c = GetParam();
    Parts parts;
    if (c.clock_on) parts.rcc.write(kRccApb2enr, kApb2enrUsart1);
    std::uint32_t value = 0;
    if (c.write) {
        parts.bus.write(c.address, 0x55);
    } else {
        value = parts.bus.read(c.address);
    }
    for (const auto& [label, probe] : {std::pair<const char*, const Probe*>{"gated", &parts.gated},
                                       {"ungated", &parts.ungated},
                                       {"wide", &parts.wide}}) {
        const bool target = c.reaches != nullptr && probe == &(parts.*c.reaches);
        const std::size_t reads = probe->reads.size(), writes = probe->writes.size();
        if (!target) {
            EXPECT_EQ(reads + writes, 0u) << "the " << label << " probe was reached";
        } else if (c.write) {
            ASSERT_EQ(writes, 1u);
            EXPECT_EQ(probe->writes[0], (std::pair<std::uint32_t, std::uintptr_t>{c.offset, 0x55}));
        } else {
            EXPECT_EQ(probe->reads, std::vector<std::uint32_t>{c.offset});
        }
    }
    if (!c.write) {
        EXPECT_EQ(value, c.read_value);
    }
    if (c.fault == nullptr) {
        EXPECT_TRUE(parts.faults.messages.empty());
    } else {
        EXPECT_EQ(parts.faults.messages, std::vector<std::string>{c.fault});
    }
}

INSTANTIATE_TEST_SUITE_P(Bus, BusAccesses, testing::ValuesIn(kBusAccesses),
                         [](const auto& p) { return std::string(p.param.name); });

// A gated device with its clock off holds its registers: a loop polling it may be
// skipped to the next event, whatever the device would say of its registers.
TEST(Bus, NextChangeOfAnUnclockedDeviceIsNever) {
    Parts parts;
    parts.gated.change = std::nullopt;
    EXPECT_EQ(parts.bus.next_change_of(kGatedBase), Duration::max());
    parts.rcc.write(kRccApb2enr, kApb2enrUsart1);
    EXPECT_EQ(parts.bus.next_change_of(kGatedBase), std::nullopt);
    parts.gated.change = Duration{5000};
    EXPECT_EQ(parts.bus.next_change_of(kGatedBase), Duration{5000});
    EXPECT_EQ(parts.bus.next_change_of(0x40013C00), Duration::max());
}

// ---- the scheduler's skipping of a poll -------------------------------------

struct Poll {
    const char* name;
    // When the polled register next changes, from the start (nullopt: at any moment).
    std::optional<Duration> change;
    bool deadline_first;  // the run's deadline before SysTick's wrap
    int turns;            // repeated identical reads after the first
    // Where time must land: where it started, or that moment less the access of
    // the read that comes there.
    enum Landing { kNone, kAtChange, kAtWrap, kAtDeadline } landing;
    friend void PrintTo(const Poll& c, std::ostream* os) { *os << c.name; }
};

constexpr std::uint32_t kTickCounts = 1000;  // a wrap 72 000 units after the start
constexpr Duration kDeadline{30'000};

const Poll kPolls[] = {
    {"LandsJustBeforeTheRegisterChanges", Duration{20'000}, false, 1, Poll::kAtChange},
    {"NeverPastTheNextTick", Duration{500'000}, false, 1, Poll::kAtWrap},
    {"NeverPastTheRunsDeadline", Duration{500'000}, true, 1, Poll::kAtDeadline},
    {"NotWhenTheRegisterMayChangeAnyMoment", std::nullopt, false, 100, Poll::kNone},
    // Code that reads a register twice is no wait.
    {"NotOnAFewReadsOfAStillRegister", Duration::max(), false, 10, Poll::kNone},
    {"AStillRegisterPolledLongWaitsForTheTick", Duration::max(), false, 64, Poll::kAtWrap},
};

class Polls : public testing::TestWithParam<Poll> {};

TEST_P(Polls, SkipToTheFirstChangeNeverPastTheNextEvent) {
    const Poll& c = GetParam();
    Parts parts;
    const Duration start = parts.scheduler.now();
    const Duration wrap = parts.start_systick(kTickCounts);
    if (c.deadline_first) {
        parts.scheduler.set_deadline(start + kDeadline);
        parts.scheduler.reschedule();
    }
    parts.ungated.change =
        c.change && *c.change != Duration::max() ? std::optional(start + *c.change) : c.change;
    parts.poll();
    for (int turn = 0; turn < c.turns; ++turn) parts.poll();
    Duration expected = start;
    if (c.landing == Poll::kAtChange) expected = *parts.ungated.change - kAccess;
    if (c.landing == Poll::kAtWrap) expected = wrap - kAccess;
    if (c.landing == Poll::kAtDeadline) expected = start + kDeadline - kAccess;
    EXPECT_EQ(parts.scheduler.now(), expected);
    // Landing before the event leaves the event to the access that reaches it.
    EXPECT_TRUE(parts.interrupts.raised.empty());
    EXPECT_EQ(parts.owner.stops, 0);
    EXPECT_TRUE(parts.faults.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Scheduler, Polls, testing::ValuesIn(kPolls),
                         [](const auto& p) { return std::string(p.param.name); });

// A write between two reads ends the poll: the loop does something.
TEST(Scheduler, AWriteEndsAPoll) {
    Parts parts;
    parts.start_systick(kTickCounts);
    parts.ungated.change = parts.scheduler.now() + Duration{20'000};
    const Duration start = parts.scheduler.now();
    parts.poll();
    parts.scheduler.forget_polls();
    parts.poll();
    EXPECT_EQ(parts.scheduler.now(), start);
}

// ---- the other ways a core moves time ----------------------------------------

TEST(Scheduler, AnIdleSpinGoesToTheTickAndTakesIt) {
    Parts parts;
    const Duration wrap = parts.start_systick(kTickCounts);
    parts.scheduler.spin(false);
    EXPECT_EQ(parts.scheduler.now(), wrap);
    EXPECT_EQ(parts.interrupts.raised, std::vector<int>{15});
    EXPECT_EQ(parts.owner.ticks, 1);
}

// The turn after a handler looks at what the handler left: it costs a turn and
// waits for nothing.
TEST(Scheduler, TheSpinAfterAHandlerIsOneTurn) {
    Parts parts;
    parts.start_systick(kTickCounts);
    const Duration start = parts.scheduler.now();
    parts.scheduler.spin(true);
    EXPECT_EQ(parts.scheduler.now(),
              start + Duration{sim::EventScheduler::kSpinCycles * kHsiCycle});
    EXPECT_TRUE(parts.interrupts.raised.empty());
}

TEST(Scheduler, ASpinWithNothingDueIsAHungImage) {
    Parts parts;
    const Duration start = parts.scheduler.now();
    parts.scheduler.spin(false);
    ASSERT_EQ(parts.faults.messages.size(), 1u);
    EXPECT_NE(parts.faults.messages[0].find("only an interrupt can end"), std::string::npos);
    EXPECT_LT(parts.scheduler.now(), start + Duration{1000});
}

// A long wait on a flag crosses many ticks: each is taken once, at its moment.
TEST(Scheduler, AWaitTakesEveryTickItCrosses) {
    Parts parts;
    const Duration wrap = parts.start_systick(kTickCounts);
    const Duration period = wrap - parts.scheduler.now();
    parts.scheduler.advance_to(wrap + 4 * period + Duration{1});
    EXPECT_EQ(parts.interrupts.raised, std::vector<int>(5, 15));
    EXPECT_EQ(parts.owner.ticks, 5);
    EXPECT_EQ(parts.scs.next_wrap(), wrap + 5 * period);
}

// A device's notice wakes the run's condition at the very next point time moves.
TEST(Scheduler, ANoticeChecksTheConditionAtTheNextStep) {
    Parts parts;
    parts.start_systick(kTickCounts);
    int checks = 0;
    const std::function<bool()> done = [&] { return ++checks > 0; };
    parts.scheduler.watch(&done);
    parts.scheduler.elapse_cycles(1);
    EXPECT_EQ(checks, 0);
    parts.scheduler.notify();
    parts.scheduler.elapse_cycles(1);
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(parts.scheduler.condition_met());
    EXPECT_EQ(parts.owner.stops, 1);
}

}  // namespace
