// The charge and discharge outputs: the demand rule, the outputs after start-up,
// the compare preload, and the timer model's time base and PWM modes.
#include "PWM.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "board.h"
#include "clock.h"
#include "netlist.h"

using namespace std::chrono_literals;
using sim::Duration;
using sim::Level;
using sim::PinId;
using sim::Port;

namespace {

// The table outlives the boards, which the tests create one by one, so it holds functions that
// look up the registers and the timer model when called, not pointers taken early. Registers are
// the image's side of a timer; sim::Timer shows what the output really does.
struct Output {
    const char* name;
    TIM_TypeDef* (*regs)();
    sim::Timer& (*timer)(sim::Board&);
    int channel;
    PinId pin;
};

const Output kOutputs[] = {
    {"bay 0 charge", [] { return TIM2; }, [](sim::Board& b) -> sim::Timer& { return b.tim2(); }, 1,
     sim::netlist::kBays[0].charge.pin},
    {"bay 1 charge", [] { return TIM2; }, [](sim::Board& b) -> sim::Timer& { return b.tim2(); }, 2,
     sim::netlist::kBays[1].charge.pin},
    {"bay 0 discharge", [] { return TIM3; }, [](sim::Board& b) -> sim::Timer& { return b.tim3(); },
     1, sim::netlist::kBays[0].discharge.pin},
    {"bay 1 discharge", [] { return TIM3; }, [](sim::Board& b) -> sim::Timer& { return b.tim3(); },
     2, sim::netlist::kBays[1].discharge.pin},
};

// Channels count from 1, and anything other than 1 selects CCR2, so a table row with channel 3 or
// 4 would need another branch here. The reference lets a test both write and read back the
// register.
reg32& compare_register(const Output& out) {
    return out.channel == 1 ? out.regs()->CCR1 : out.regs()->CCR2;
}

// The result is a copy in the order of the history. Events from a later run are not in it, so call
// again after the board has run.
std::vector<sim::PinEvent> events_of(const sim::Board& board, PinId pin) {
    std::vector<sim::PinEvent> out;
    for (const auto& e : board.pin_history())
        if (e.pin == pin) out.push_back(e);
    return out;
}

}  // namespace

TEST(DemandToDuty, ClampsToTheRegulatedRange) {
    struct Case {
        INT16S demand;
        INT16U duty;
    };
    const Case cases[] = {{-5, 0},    {-32768, 0}, {-1, 0},    {0, 0},     {1, 1},
                          {400, 400}, {899, 899},  {900, 900}, {901, 900}, {32767, 900}};
    for (const auto& c : cases) EXPECT_EQ(DemandToDuty(c.demand), c.duty) << c.demand;
}

// A size of 1 in the duty history is the starting entry alone. The next test counts on from it: 2
// after the first change, 3 after the switch-off.
TEST(PwmOutputs, AllFourAreOffAfterStartUp) {
    sim::Board board;
    board.run_for(1500ms);
    ASSERT_FALSE(board.fault()) << *board.fault();
    for (const auto& out : kOutputs) {
        sim::Timer& tim = out.timer(board);
        EXPECT_TRUE(tim.running()) << out.name;
        EXPECT_EQ(tim.period(), Duration{1000}) << out.name;  // 1000 counts of 72 MHz: 72 kHz
        EXPECT_NEAR(1.0 / sim::seconds(tim.period()), 72000.0, 1e-6) << out.name;
        EXPECT_EQ(tim.compare(out.channel), 0u) << out.name;
        EXPECT_EQ(tim.duty(out.channel), 0.0) << out.name;
        // The duty never left 0 since reset.
        EXPECT_EQ(tim.duty_history(out.channel).size(), 1u) << out.name;
        // Low from the moment the pin became an output, and never high.
        const auto events = events_of(board, out.pin);
        // none_of is true for an empty range, so without this check a pin that was never set up
        // would pass as never high.
        ASSERT_FALSE(events.empty()) << out.name;
        EXPECT_EQ(board.level(out.pin), Level::Low) << out.name;
        EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const auto& e) {
            return e.level == Level::High;
        })) << out.name;
    }
}

TEST(PwmOutputs, ACompareWrittenMidPeriodActsFromTheNextPeriod) {
    sim::Board board;
    board.run_for(1500ms);
    ASSERT_FALSE(board.fault()) << *board.fault();
    for (const auto& out : kOutputs) {
        sim::Timer& tim = out.timer(board);
        const Duration tick = tim.period() / 1000;
        // Two writes in one period: only the last one reaches the output, at the
        // end of the period.
        std::uint32_t count = 0;
        // Both writes and the checks after them must fall inside one period. Leaving the loop at
        // 900 or below keeps at least 100 of the 1000 counts in hand. The loop relies on CNT
        // moving on between reads.
        do {
            count = out.regs()->CNT;
        } while (count > 900);
        const Duration read_at = board.now();
        compare_register(out) = 300;
        compare_register(out) = 900;
        // The period ends when the counter has made its remaining counts. A count of 640 leaves
        // 360 ticks, which is 5 us at 72 MHz.
        const Duration boundary = read_at + tick * (1000 - static_cast<std::int64_t>(count));
        EXPECT_EQ(compare_register(out), 900u)
            << out.name << ": the preload register reads back at once";
        // The register already reads 900, but the timer still works with the old compare value
        // until the boundary.
        EXPECT_EQ(tim.compare(out.channel), 0u) << out.name;
        EXPECT_EQ(tim.duty(out.channel), 0.0) << out.name;

        // 50 us is about 3.6 periods of 13.9 us, so the boundary has passed wherever in the period
        // the write came.
        board.run_for(50us);
        ASSERT_FALSE(board.fault()) << *board.fault();
        EXPECT_EQ(tim.compare(out.channel), 900u) << out.name;
        EXPECT_DOUBLE_EQ(tim.duty(out.channel), 0.9) << out.name;
        const auto& history = tim.duty_history(out.channel);
        // One new entry, not two: the 300 was overwritten in the preload register and never became
        // a duty.
        ASSERT_EQ(history.size(), 2u) << out.name;
        EXPECT_EQ(history.back().time, boundary) << out.name;
        EXPECT_EQ(history.back().compare, 900u) << out.name;
        const auto events = events_of(board, out.pin);
        ASSERT_FALSE(events.empty());
        // The last pin event must still be the one at the boundary although several periods have
        // passed, so the pin history is expected to hold no edge for every PWM cycle. The edge may
        // come up to 1 us after the boundary; the duty entry must match it exactly.
        EXPECT_EQ(events.back().level, Level::High) << out.name;
        EXPECT_GE(events.back().time, boundary) << out.name;
        EXPECT_LT(events.back().time, boundary + 1us) << out.name;

        // Storing 0 switches the output off, again from the next period on.
        compare_register(out) = 0;
        board.run_for(50us);
        EXPECT_EQ(tim.duty(out.channel), 0.0) << out.name;
        EXPECT_EQ(board.level(out.pin), Level::Low) << out.name;
        EXPECT_EQ(tim.duty_history(out.channel).size(), 3u) << out.name;
    }
}

// Each 1 ms run covers 72 periods, so the preloaded value has long taken effect. The count of 1
// also shows that registering does not report the current duty and that later periods with the
// same compare stay silent.
TEST(PwmOutputs, ListenersHearEachChangeOnceWithItsTime) {
    sim::Board board;
    board.run_for(1500ms);
    std::vector<std::pair<int, sim::DutyEvent>> heard;
    board.tim3().add_duty_listener(
        [&](int channel, const sim::DutyEvent& e) { heard.emplace_back(channel, e); });
    TIM3->CCR2 = 450;
    board.run_for(1ms);
    TIM3->CCR2 = 450;  // the same value again changes nothing
    board.run_for(1ms);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].first, 2);
    EXPECT_EQ(heard[0].second.compare, 450u);
    EXPECT_DOUBLE_EQ(heard[0].second.duty, 0.45);
    EXPECT_EQ(heard[0].second.time, board.tim3().duty_history(2).back().time);
}

// The timer model on its own, set up through the library as an image would.
TEST(TimerModel, TimeBaseAndOutputModesFollowTheRegisters) {
    sim::Board board;
    RCC_Configuration();  // 72 MHz, APB1 at 36 MHz: the timers count at 72 MHz
    RCC_APB1PeriphClockCmd(RCC_APB1Periph_TIM3, ENABLE);
    struct Case {
        u16 prescaler, period, mode, polarity, pulse;
        Duration expected_period;
        double duty;
    };
    // The expected period is (prescaler + 1) * (period + 1) ticks of 72 MHz: 72 * 100 = 7200. The
    // duty is pulse / (period + 1), and PWM2 or low polarity turns it round: 1 - 0.25 = 0.75. A
    // pulse of 1000 lies above the top count 999, so the output never drops.
    const Case cases[] = {
        {0, 999, TIM_OCMode_PWM1, TIM_OCPolarity_High, 250, Duration{1000}, 0.25},
        {71, 99, TIM_OCMode_PWM1, TIM_OCPolarity_High, 10, Duration{7200}, 0.10},  // 10 kHz
        {0, 999, TIM_OCMode_PWM2, TIM_OCPolarity_High, 250, Duration{1000}, 0.75},
        {0, 999, TIM_OCMode_PWM1, TIM_OCPolarity_Low, 250, Duration{1000}, 0.75},
        {0, 999, TIM_OCMode_PWM1, TIM_OCPolarity_High, 1000, Duration{1000}, 1.0},  // held high
        {0, 999, TIM_OCMode_PWM1, TIM_OCPolarity_High, 0, Duration{1000}, 0.0},
    };
    for (const auto& c : cases) {
        // The library structs are filled by position: here period comes before prescaler, the
        // reverse of Case, and below pulse comes before polarity. Swapped values would still
        // compile.
        TIM_TimeBaseInitTypeDef base{c.period, c.prescaler, TIM_CKD_DIV1, TIM_CounterMode_Up};
        TIM_TimeBaseInit(TIM3, &base);
        TIM_OCInitTypeDef oc{c.mode, TIM_OutputState_Enable, c.pulse, c.polarity};
        TIM_OC1Init(TIM3, &oc);
        TIM_Cmd(TIM3, ENABLE);
        // Compare preload is not switched on in this test, so the settings count at once and can
        // be checked without running the board.
        EXPECT_EQ(board.tim3().period(), c.expected_period) << c.prescaler << "/" << c.period;
        EXPECT_DOUBLE_EQ(board.tim3().duty(1), c.duty)
            << c.mode << " " << c.polarity << " " << c.pulse;
        TIM_Cmd(TIM3, DISABLE);
    }
    // A disabled output is not driven: duty 0 whatever the compare value.
    TIM_OCInitTypeDef off{TIM_OCMode_PWM1, TIM_OutputState_Disable, 500, TIM_OCPolarity_High};
    // The time base is still that of the last case, so a pulse of 500 would give a duty of 0.5 if
    // the output were enabled.
    TIM_OC1Init(TIM3, &off);
    TIM_Cmd(TIM3, ENABLE);
    EXPECT_EQ(board.tim3().duty(1), 0.0);
}
