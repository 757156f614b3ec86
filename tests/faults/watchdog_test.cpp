// The independent watchdog, its model on the board and what the charger does
// with it: a main loop that stalls resets the chip within the window, the
// longest work the loop blocks on fits inside it, and a processor fault switches
// every output off before the watchdog resets the chip.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "charge.h"
#include "netlist.h"
#include "panel_rig.h"
#include "stm32f10x.h"
#include "stm32f10x_it.h"
#include "timebase.h"

namespace panel_test {
namespace {

using namespace iwdg_bits;

const sim::PinId kOutputPins[4] = {
    sim::netlist::kPwmOutputs[0].pin, sim::netlist::kPwmOutputs[1].pin,
    sim::netlist::kPwmOutputs[2].pin, sim::netlist::kPwmOutputs[3].pin};

// Every charge and discharge stage off: no duty on either timer, no pin high.
void expect_outputs_off(sim::Board& board) {
    for (int ch = 1; ch <= 2; ++ch) {
        EXPECT_EQ(board.tim2().duty(ch), 0.0) << "TIM2 CH" << ch;
        EXPECT_EQ(board.tim3().duty(ch), 0.0) << "TIM3 CH" << ch;
    }
    for (const sim::PinId& pin : kOutputPins)
        EXPECT_NE(board.level(pin), sim::Level::High) << pin.name();
    for (int bay = 0; bay < 2; ++bay) {
        EXPECT_EQ(board.bay(bay).charge_duty(), 0.0);
        EXPECT_EQ(board.bay(bay).discharge_duty(), 0.0);
    }
}

// ---- The model, register by register, on a board whose image has not run --

// The counter runs (RLR + 1) periods of 4 << PR cycles of the 40 kHz LSI.
struct TimeoutCase {
    std::uint32_t pr, rlr;
    double seconds;
};
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << "PR " << c.pr << ", RLR " << c.rlr; }
class WatchdogTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(WatchdogTimeout, IsTheReloadValueOfPrescaledLsiCycles) {
    const TimeoutCase& c = GetParam();
    sim::Board board;
    IWDG->KR = KR_START;
    IWDG->KR = KR_ACCESS;
    IWDG->PR = c.pr;
    IWDG->RLR = c.rlr;
    const Duration written = board.now();
    // The new values cross into the LSI domain 5 LSI cycles later; the poll of SR
    // waits that long.
    while (IWDG->SR != 0) {
    }
    EXPECT_NEAR(sim::seconds(board.now() - written), 5.0 / 40'000, 1e-6);
    IWDG->KR = KR_RELOAD;
    const Duration reloaded = board.now();
    ASSERT_TRUE(board.iwdg().expiry());
    EXPECT_NEAR(sim::seconds(*board.iwdg().expiry() - reloaded), c.seconds, 1e-9);
    board.advance_to(*board.iwdg().expiry() - Duration{1});
    EXPECT_TRUE(board.watchdog_resets().empty());
    EXPECT_THROW(board.advance_to(*board.iwdg().expiry()), sim::FirmwareFault);
    ASSERT_EQ(board.watchdog_resets().size(), 1u);
    EXPECT_NEAR(sim::seconds(board.watchdog_resets()[0] - reloaded), c.seconds, 1e-6);
    EXPECT_NE(board.fault()->find("watchdog reset the chip"), std::string::npos);
    EXPECT_FALSE(board.iwdg().running());  // the reset stopped it
}

INSTANTIATE_TEST_SUITE_P(Registers, WatchdogTimeout,
                         ::testing::Values(TimeoutCase{0, 0, 0.0001}, TimeoutCase{0, 0xFFF, 0.4096},
                                           TimeoutCase{4, 2499, 4.0},
                                           TimeoutCase{6, 0xFFF, 26.2144},
                                           // PR 7 divides by 256, as 6 does.
                                           TimeoutCase{7, 0xFFF, 26.2144}),
                         [](const auto& p) {
                             return "Pr" + std::to_string(p.param.pr) + "Rlr" +
                                    std::to_string(p.param.rlr);
                         });

// Started, it counts from 0xFFF whatever RLR holds; PR and RLR take writes only
// after the access key, which any other key closes again; KR reads 0; nothing
// runs before the start key.
TEST(WatchdogModel, KeysAndWriteProtection) {
    sim::Board board;
    EXPECT_FALSE(board.iwdg().expiry());
    IWDG->PR = 6;  // protected: ignored
    IWDG->RLR = 5;
    EXPECT_EQ(IWDG->PR, 0u);
    EXPECT_EQ(IWDG->RLR, 0xFFFu);
    IWDG->KR = KR_ACCESS;
    IWDG->RLR = 9;
    EXPECT_EQ(IWDG->RLR, 9u);
    const Duration written = board.now();
    // A poll: the repeated read moves time to the update's end.
    for (int reads = 0; IWDG->SR != 0u; ++reads) ASSERT_LT(reads, 3);
    EXPECT_NEAR(sim::seconds(board.now() - written), 5.0 / 40'000, 2e-6);
    IWDG->KR = 0x1234;  // closes access
    IWDG->RLR = 7;
    EXPECT_EQ(IWDG->RLR, 9u);
    EXPECT_EQ(IWDG->KR, 0u);
    IWDG->KR = KR_START;
    const Duration started = board.now();
    ASSERT_TRUE(board.iwdg().expiry());
    EXPECT_NEAR(sim::seconds(*board.iwdg().expiry() - started), 0.4096, 1e-9);  // 0xFFF
    IWDG->KR = KR_RELOAD;
    EXPECT_NEAR(sim::seconds(*board.iwdg().expiry() - board.now()), 0.001, 1e-9);  // RLR 9
    IWDG->KR = KR_START;  // started already: no reload from 0xFFF
    EXPECT_NEAR(sim::seconds(*board.iwdg().expiry() - board.now()), 0.001, 1e-6);
}

// ---- The charger's window -------------------------------------------------

struct WindowCase {
    const char* name;
    bool crystal;
    std::uint32_t pr, rlr;
    double seconds;  // at the modelled 40 kHz
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }
class WatchdogWindow : public ::testing::TestWithParam<WindowCase> {};

// The image starts the watchdog with a window for the clock it runs on, and the
// longest work its 5 ms task blocks on, the resistance tests of both bays in one
// pass with their log lines, does not reach it: both cells are found, tested and
// charged without a reset.
TEST_P(WatchdogWindow, HoldsTheLongestBlockingWork) {
    const WindowCase& c = GetParam();
    PanelRig rig(sim::BoardOptions{.crystal_starts = c.crystal});
    ASSERT_TRUE(rig.board.iwdg().running());
    EXPECT_EQ(IWDG->PR, c.pr);
    EXPECT_EQ(IWDG->RLR, c.rlr);
    EXPECT_NEAR(sim::seconds(rig.board.iwdg().count_period()) * (c.rlr + 1), c.seconds, 1e-9);
    rig.open(kStandardCharge);
    // Both cells go in together, so one pass tests them both.
    rig.board.bay(0).insert(cell(0.5));
    rig.board.bay(1).insert(cell(0.5));
    const std::string both = " Battery 1 is rechargeable ...\r\n";
    ASSERT_TRUE(rig.run_until([&] { return rig.logged(both); }, 20s * rig.slow()))
        << rig.watch.failure().value_or("");
    ASSERT_TRUE(rig.logged(" Battery 0 is rechargeable ...\r\n"));
    // The pass that tested both bays: from bay 0's first load to bay 1's line.
    const auto& duty = rig.board.tim2().duty_history(1);
    const auto load = std::find_if(duty.begin(), duty.end(),
                                   [](const sim::DutyEvent& e) { return e.compare == 500; });
    ASSERT_NE(load, duty.end());
    const Duration longest = rig.board.now() - load->time;
    EXPECT_GT(sim::seconds(longest), 1.0 * rig.slow());
    // Even on an LSI at 60 kHz the window is longer by half at least.
    EXPECT_LT(sim::seconds(longest) * 1.5, c.seconds * 40.0 / 60.0);
    ASSERT_TRUE(rig.run(60s)) << *rig.watch.failure();
    EXPECT_TRUE(rig.board.watchdog_resets().empty());
}

INSTANTIATE_TEST_SUITE_P(Clocks, WatchdogWindow,
                         ::testing::Values(WindowCase{"Crystal", true, 4, 2499, 4.0},
                                           WindowCase{"InternalOscillator", false, 6, 4095,
                                                      26.2144}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- A stall ---------------------------------------------------------------

// Bay 0 charges at 180 mA when the serial transmitter stops (its clock gone):
// the next log line, bay 1's cell being found, waits for ever for its byte to
// complete, the 5 ms task no longer runs and nothing reloads the watchdog. 4 s
// after the last reload the chip resets, every output goes off and RCC_CSR says
// why; the image starts again and the run goes on, its outputs off: its banner
// stalls on the same dead transmitter, and it charges nothing without the
// operator.
// On either core: the host compile, and the shipped image on the emulated core.
class WatchdogStall : public ::testing::TestWithParam<const char*> {};

TEST_P(WatchdogStall, ASerialPortThatNeverCompletesResetsTheChipWithEveryOutputOff) {
    const Duration stall = 60s;
    std::string image;
    if (GetParam() == std::string("ShippedImage")) {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the sanitizers only slow the emulated core, which they do not see into";
#endif
        image = std::string(ARM_BUILD_DIR) + "/cellkeeper.elf";
        if (!std::filesystem::exists(image)) GTEST_SKIP() << "no ARM build: " << image;
    }
    PanelRig rig(sim::BoardOptions{.image = image, .serial_stalls_at = stall});
    rig.board.bay(0).insert(cell(0.5));
    rig.open(kStandardCharge);
    ASSERT_TRUE(rig.run_until([&] { return rig.board.now() >= stall; }, 2 * stall))
        << rig.watch.failure().value_or("");
    EXPECT_NEAR(rig.board.bay(0).current_mA(), 180.0, 10.0);
    rig.board.bay(1).insert(cell(0.5));
    const Duration inserted = rig.board.now();
    ASSERT_TRUE(rig.run(10s)) << *rig.watch.failure();
    ASSERT_FALSE(rig.board.watchdog_resets().empty());
    // The cell is found within 11 passes and its line starts in that pass; the
    // reset comes 4 s after that pass reloaded the watchdog, which may have been
    // before the cell went in: the pass's probe reads the bay 20 ms into it.
    const double after = sim::seconds(rig.board.watchdog_resets()[0] - inserted);
    EXPECT_GE(after, 4.0 - 0.025);
    EXPECT_LT(after, 4.6);
    ASSERT_EQ(rig.board.resets().front().source, sim::ResetSource::Watchdog);
    expect_outputs_off(rig.board);
    EXPECT_EQ(rig.board.bay(0).current_mA(), 0.0);
    EXPECT_EQ(rig.board.bay(1).current_mA(), 0.0);
    EXPECT_EQ(rig.board.rcc().csr() & (sim::Rcc::kCsrIwdgrstf | sim::Rcc::kCsrPinrstf),
              sim::Rcc::kCsrIwdgrstf | sim::Rcc::kCsrPinrstf);
    // Both cells stay in their bays, uncharged, for as long as the port is dead.
    ASSERT_TRUE(rig.run(60s)) << *rig.watch.failure();
    expect_outputs_off(rig.board);
    EXPECT_TRUE(rig.board.bay(0).occupied() && rig.board.bay(1).occupied());
}

INSTANTIATE_TEST_SUITE_P(Cores, WatchdogStall, ::testing::Values("HostCompile", "ShippedImage"),
                         [](const auto& p) { return std::string(p.param); });

// The 5 ms task still runs, but its 45 ms pass no longer comes (its pacing
// counter corrupted to its largest value, five and a half minutes away): the
// keys, the screen and the charge machines are not stepped, and bay 0's charge
// output would stay at its last duty with nothing regulating it. The watchdog is
// reloaded only at the end of that pass, so 4 s after the last one the chip
// resets with every output off. (Reloaded on every 5 ms pass, it went on being
// fed.)
TEST(WatchdogReload, OnlyWhereTheChargeMachinesAreStepped) {
    PanelRig rig;
    rig.board.bay(0).insert(cell(0.5));
    rig.open(kStandardCharge);
    ASSERT_TRUE(rig.run(20s)) << *rig.watch.failure();
    ASSERT_GT(rig.charge_duty(0), 0u);
    timeu[0] = 0xFFFF;
    const Duration stopped = rig.board.now();
    // The reset is part of the run: it goes on with the image started again.
    rig.run_until([&] { return !rig.board.watchdog_resets().empty(); }, 10s);
    ASSERT_EQ(rig.board.watchdog_resets().size(), 1u);
    const double after = sim::seconds(rig.board.watchdog_resets()[0] - stopped);
    EXPECT_GE(after, 3.9);
    EXPECT_LT(after, 4.1);
    expect_outputs_off(rig.board);
    EXPECT_EQ(rig.board.bay(0).current_mA(), 0.0);
}

// ---- Processor faults -----------------------------------------------------

// What TIM2 and TIM3 may have been left in when the fault struck.
struct FaultCase {
    const char* name;
    void (*handler)();
    std::function<void()> spoil;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
const FaultCase kFaults[] = {
    {"HardFaultMidCharge", HardFaultException, [] {}},
    // A charge channel forced active: its compare register means nothing.
    {"MemManageChannelForcedActive", MemManageException, [] { TIM2->CCMR1 = 0x5050u; }},
    // A compare value beyond the period: the output held high.
    {"BusFaultWildCompare", BusFaultException,
     [] {
         TIM2->CCR2 = 5000;
         TIM3->CCR1 = 5000;
     }},
    // Port A's clock switched off: its pins would ignore the handler's writes.
    {"UsageFaultPortClockOff", UsageFaultException,
     [] {
         TIM3->CCMR1 = 0x5050u;
         RCC->APB2ENR = RCC->APB2ENR & ~0x0004u;
     }},
};
class ProcessorFault : public ::testing::TestWithParam<FaultCase> {};

// A fault while bay 0 charges and bay 1 discharges, whatever state the timers are
// in: the handler switches all four outputs off before it does anything else,
// no current flows from then on, and the watchdog, no longer reloaded, resets
// the chip within its 4 s.
TEST_P(ProcessorFault, SwitchesEveryOutputOffThenTheWatchdogResetsTheChip) {
    const FaultCase& c = GetParam();
    PanelRig rig;
    rig.board.bay(0).insert(cell(0.5));
    rig.open(kStandardCharge);
    ASSERT_TRUE(rig.run(30s)) << *rig.watch.failure();
    ASSERT_NEAR(rig.board.bay(0).current_mA(), 180.0, 10.0);
    // Bay 1's discharge stage on as well, from outside: the watch would call it
    // stray, so the board runs unwatched from here.
    TIM3->CCR2 = 300;
    rig.board.bay(1).insert(cell(0.5));
    c.spoil();
    rig.board.run_for(1ms);
    ASSERT_GT(std::abs(rig.board.bay(1).current_mA()), 100.0);
    const Duration fault = rig.board.now();
    // The handler runs here on the host's thread, as the exception entry would run
    // it on the chip; it waits there until the watchdog resets the chip.
    bool off_before_reset = false;
    try {
        c.handler();
    } catch (const sim::FirmwareFault& reset) {
        EXPECT_NE(std::string(reset.what()).find("watchdog reset the chip"), std::string::npos);
        off_before_reset = true;
    }
    ASSERT_TRUE(off_before_reset);
    ASSERT_EQ(rig.board.watchdog_resets().size(), 1u);
    EXPECT_LT(sim::seconds(rig.board.watchdog_resets()[0] - fault), 4.0);
    expect_outputs_off(rig.board);
    // The stages went off at the fault itself, not at the reset.
    for (const sim::Timer* tim : {&rig.board.tim2(), &rig.board.tim3()})
        for (int ch = 1; ch <= 2; ++ch) EXPECT_LE(tim->duty_history(ch).back().time, fault + 10us);
    for (const sim::PinId& pin : kOutputPins) {
        const auto& history = rig.board.pin_history();
        for (auto e = history.rbegin(); e != history.rend() && e->time > fault; ++e)
            if (e->pin == pin) {
                EXPECT_NE(e->level, sim::Level::High) << pin.name();
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Handlers, ProcessorFault, ::testing::ValuesIn(kFaults),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace panel_test
