// The shipped images and the core's probes on the emulated Cortex-M3: what the
// board sees of them (serial bytes and their times, the clock tree, faults) and,
// where it must look inside, their variables by the ELF's symbols.
#include "arm_core.h"

#include <gtest/gtest.h>

#include <string>

#include "board.h"

namespace {

using namespace std::chrono_literals;

std::string arm_image(const std::string& name) {
    return std::string(ARM_BUILD_DIR) + "/" + name + ".elf";
}

std::uint32_t variable(const sim::Board& board, const std::string& name) {
    const sim::ArmCore* core = board.arm_core();
    const auto symbol = core->image().symbol(name);
    EXPECT_TRUE(symbol) << name;
    std::uint32_t value = 0;
    if (symbol) core->read_memory(symbol->address, &value, sizeof value);
    return value;
}

struct CrystalCase {
    const char* name;
    bool starts;
    sim::Duration startup;
    bool pll;  // the chip ends up at 72 MHz from the PLL
};

class ShippedStartUp : public testing::TestWithParam<CrystalCase> {};

// The crystal wait is bounded in time (20 ms of the internal oscillator), not in
// polls: a crystal within it brings the PLL up, a slower or a dead one leaves the
// chip on the internal oscillator. Either way the banner goes out at 115 200 baud.
TEST_P(ShippedStartUp, BringsThePllUpWithinTheCrystalsTimeAndSendsTheBannerAt115200) {
    const CrystalCase& c = GetParam();
    sim::Board board(sim::BoardOptions{.crystal_starts = c.starts,
                                       .crystal_startup = c.startup,
                                       .image = arm_image("cellkeeper")});
    board.run_for(c.pll ? 1s : 8s);
    ASSERT_FALSE(board.fault()) << *board.fault();
    EXPECT_EQ(board.rcc().running_on_pll(), c.pll);
    EXPECT_EQ(board.rcc().sysclk_hz(), c.pll ? 72'000'000 : 8'000'000);
    const auto& bytes = board.usart1().bytes();
    ASSERT_GT(bytes.size(), 20u);
    EXPECT_EQ(board.usart1().text().substr(0, 13), "\r\n Ambervolt ");
    for (const auto& byte : bytes) {
        // Ten bits at 115 200 baud: 86.8 us, within the 1 % a UART tolerates.
        ASSERT_NEAR(sim::seconds(byte.end - byte.start) * 1e6, 86.8, 0.87);
    }
    // The lamp test's 500 ms come before the banner: at full speed it starts just
    // after them, on the internal oscillator nine times later.
    const double banner = sim::seconds(bytes.front().start);
    if (c.pll) {
        EXPECT_GT(banner, 0.5);
        EXPECT_LT(banner, 0.6);
    } else {
        EXPECT_GT(banner, 4.5);
    }
}

INSTANTIATE_TEST_SUITE_P(Crystal, ShippedStartUp,
                         testing::Values(CrystalCase{"Typical2ms", true, 2ms, true},
                                         CrystalCase{"Slow5ms", true, 5ms, true},
                                         CrystalCase{"JustInTime19ms", true, 19ms, true},
                                         CrystalCase{"TooSlow25ms", true, 25ms, false},
                                         CrystalCase{"Dead", false, 2ms, false}),
                         [](const testing::TestParamInfo<CrystalCase>& p) {
                             return std::string(p.param.name);
                         });

// SysTick fires at its exact cycle: a reload of 36 000 is a tick every 36 001
// core cycles, so any 20 000 such periods hold exactly 20 000 ticks.
TEST(ShippedTimebase, TicksEvery36001CoreCycles) {
    sim::Board board(sim::BoardOptions{.image = arm_image("cellkeeper")});
    board.run_for(1s);
    const std::uint32_t before = variable(board, "SoftTimer");
    board.run_for(sim::Duration{36'001} * 20'000);
    EXPECT_EQ(variable(board, "SoftTimer") - before, 20'000u);
}

struct ProbeCase {
    const char* probe;
    const char* fault;  // what the run's fault says; empty: no fault
    std::uint32_t result;
};

class Probes : public testing::TestWithParam<ProbeCase> {};

TEST_P(Probes, AnswerAsTheChipDoes) {
    const ProbeCase& c = GetParam();
    sim::Board board(sim::BoardOptions{.image = arm_image(c.probe)});
    board.run_for(10ms);
    if (*c.fault == '\0') {
        EXPECT_FALSE(board.fault()) << *board.fault();
        EXPECT_EQ(variable(board, "probe_result"), c.result);
        return;
    }
    ASSERT_TRUE(board.fault());
    EXPECT_NE(board.fault()->find(c.fault), std::string::npos) << *board.fault();
}

INSTANTIATE_TEST_SUITE_P(
    Core, Probes,
    testing::Values(ProbeCase{"fault_probe_divide", "", 7},         // 100 / 0 is 0
                    ProbeCase{"fault_probe_constructor", "", 900},  // constructors run before main
                    ProbeCase{"fault_probe_undefined",
                              "usage fault, an undefined instruction (UNDEFINSTR), taken as "
                              "HardFault (FORCED), at 0x",
                              0},
                    ProbeCase{"fault_probe_nothing",
                              "bus fault, read of 0x60000000, where nothing is mapped (PRECISERR), "
                              "taken as HardFault (FORCED), at 0x",
                              0}),
    [](const testing::TestParamInfo<ProbeCase>& p) { return std::string(p.param.probe); });

// A switch to the PLL asked for before it locks completes 200 us later: a loop
// that polls SWS sees it then, not at the end of the run's slice, and counts on
// at 36 MHz for the rest of the millisecond.
TEST(ClockSwitch, APollOfSwsSeesTheSwitchWhenThePllLocks) {
    sim::Board board(sim::BoardOptions{.image = arm_image("fault_probe_sws")});
    board.run_for(150us);
    ASSERT_FALSE(board.fault()) << *board.fault();
    EXPECT_FALSE(board.rcc().running_on_pll());
    EXPECT_EQ(variable(board, "probe_result"), 0u);
    board.run_for(850us);
    ASSERT_FALSE(board.fault()) << *board.fault();
    EXPECT_EQ(board.rcc().sysclk_hz(), 36'000'000);
    // Some 800 us of a loop of about eight cycles a turn: a few thousand turns.
    const std::uint32_t counted = variable(board, "probe_result");
    EXPECT_GT(counted, 2'000u);
    EXPECT_LT(counted, 28'800u);
}

// A fault names the function it happened in, from the ELF's symbols.
TEST(Faults, NameTheFunction) {
    sim::Board board(sim::BoardOptions{.image = arm_image("fault_probe_undefined")});
    board.run_for(10ms);
    ASSERT_TRUE(board.fault());
    EXPECT_NE(board.fault()->find(" in "), std::string::npos) << *board.fault();
}

// The stack sits at the bottom of RAM: an overflow runs off RAM and the fault's
// own frame cannot be written either (STKERR), yet the chip runs the HardFault
// handler, which uses no stack and switches the outputs off; .data and .bss
// stay intact. (The core used to lock up here, and this test said it should.)
TEST(Faults, AStackOverflowRunsTheHardFaultHandlerAndLeavesTheTablesIntact) {
    sim::Board board(sim::BoardOptions{.image = arm_image("stack_probe")});
    board.run_for(10ms);
    ASSERT_TRUE(board.fault());
    EXPECT_NE(board.fault()->find("(PRECISERR), taken as HardFault (FORCED)"), std::string::npos)
        << *board.fault();
    EXPECT_NE(board.fault()->find("STKERR"), std::string::npos) << *board.fault();
    EXPECT_EQ(board.fault()->find("locked up"), std::string::npos) << *board.fault();
    EXPECT_EQ(board.scs().cfsr(), 0x00009200u);
    EXPECT_EQ(board.scs().hfsr(), 0x40000000u);
    // The handler ran: the charge outputs PA0 and PA1 are plain outputs driven low.
    EXPECT_EQ(board.gpio(sim::Port::A).read(0x00) & 0xFFu, 0x33u);
    EXPECT_EQ(variable(board, "DataCanary"), 0x5AFEDA7Au);
    EXPECT_EQ(variable(board, "BssCanary"), 0xB55CA7A7u);
}

// The same image, the same bytes at the same times on every run.
TEST(ShippedImage, RunsTheSameEveryTime) {
    std::vector<sim::SerialByte> first;
    for (int run = 0; run < 2; ++run) {
        sim::Board board(sim::BoardOptions{.image = arm_image("cellkeeper")});
        board.run_for(2s);
        if (run == 0) {
            first = board.usart1().bytes();
            continue;
        }
        const auto& second = board.usart1().bytes();
        ASSERT_EQ(second.size(), first.size());
        for (std::size_t i = 0; i < first.size(); ++i) {
            EXPECT_EQ(second[i].value, first[i].value);
            EXPECT_EQ(second[i].start, first[i].start);
        }
    }
}

// A run stopped and resumed goes on from where it stopped: the block the stop
// came before runs once and its cycles count once. Cut into slices of every
// length (the deadlines falling in block hooks, device accesses and waits), the
// shipped image sends the same bytes at the same times as in one run.
TEST(ShippedImage, StoppedAndResumedRunsAsInOneGo) {
    sim::Board whole(sim::BoardOptions{.image = arm_image("cellkeeper")});
    whole.run_for(1500ms);
    ASSERT_FALSE(whole.fault()) << *whole.fault();
    for (const sim::Duration slice : {sim::Duration{10ms}, sim::Duration{1'234'567},
                                      sim::Duration{333us}, sim::Duration{7'919}}) {
        sim::Board cut(sim::BoardOptions{.image = arm_image("cellkeeper")});
        while (cut.now() < 1500ms) cut.run_for(std::min(slice, sim::Duration{1500ms} - cut.now()));
        ASSERT_FALSE(cut.fault()) << *cut.fault();
        const auto& expected = whole.usart1().bytes();
        const auto& got = cut.usart1().bytes();
        ASSERT_EQ(got.size(), expected.size()) << slice.count();
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(got[i].value, expected[i].value) << slice.count() << " byte " << i;
            ASSERT_EQ(got[i].start, expected[i].start) << slice.count() << " byte " << i;
        }
    }
}

}  // namespace

// Boards hold no state of the process: two boards side by side, one with its
// crystal and one without, run in turns of 50 ms and each sends the bytes it
// sends when it runs alone in the same turns, at the same times.
TEST(TwoBoards, SideBySideEachKeepsItsOwnRun) {
    const auto options = [](bool crystal) {
        return sim::BoardOptions{.crystal_starts = crystal, .image = arm_image("cellkeeper")};
    };
    sim::Board fast(options(true));
    sim::Board slow(options(false));
    for (int turn = 0; turn < 120; ++turn) {
        fast.run_for(50ms);
        slow.run_for(50ms);
    }
    for (const bool crystal : {true, false}) {
        sim::Board alone(options(crystal));
        for (int turn = 0; turn < 120; ++turn) alone.run_for(50ms);
        const sim::Board& side = crystal ? fast : slow;
        ASSERT_FALSE(side.fault()) << *side.fault();
        EXPECT_EQ(side.rcc().sysclk_hz(), crystal ? 72'000'000 : 8'000'000);
        ASSERT_EQ(side.usart1().bytes().size(), alone.usart1().bytes().size()) << crystal;
        EXPECT_EQ(side.usart1().text(), alone.usart1().text()) << crystal;
        for (std::size_t i = 0; i < alone.usart1().bytes().size(); ++i)
            ASSERT_EQ(side.usart1().bytes()[i].end, alone.usart1().bytes()[i].end)
                << crystal << " " << i;
    }
    // The same banner, nine times later on the internal oscillator.
    ASSERT_FALSE(fast.usart1().bytes().empty());
    ASSERT_FALSE(slow.usart1().bytes().empty());
    EXPECT_GT(slow.usart1().bytes().front().start, fast.usart1().bytes().front().start * 8);
}
