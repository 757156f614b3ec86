// TIM2 at register level (RM0008 section 15, general-purpose timers: 15.3.1 time
// base and preload, 15.3.2 up-counting and the update event, 15.3.9 PWM mode,
// 15.4 registers): the counter and its prescaler, ARR with and without preload,
// UG and UIF, the compare channels in PWM modes 1 and 2, forced levels (15.3.7),
// polarity.
#include "register_rig.h"

using models::Case;

namespace {

using namespace models;
using namespace manual::tim;

// UIF serves as both mask and expected value in the SR checks. The flag is cleared by writing 0 to
// it, so a case clears it with ~kUif, whose ones leave the other flags alone, while writing kUif
// itself changes nothing.
constexpr std::uint32_t kUif = 1u << 0;
// Values of the OC1M field, bits 6:4 of CCMR1. The cases write them as the whole register, which
// leaves OC1PE clear, so a new CCR1 acts at once unless a case ORs CCMR1_OC1PE in.
constexpr std::uint32_t kPwm1 = 6u << 4, kPwm2 = 7u << 4, kForceHigh = 5u << 4, kForceLow = 4u << 4;
// Timer clock 8 MHz at reset; PSC 7 makes 1 us ticks.
constexpr Duration ticks(std::int64_t n) { return std::chrono::microseconds(n); }

// TIM2's clock enable has to come before the other TIM2 steps, since a peripheral without its
// clock does not take register writes. It is defined ahead of kMicrosecondTicks because objects in
// one file are initialised in the order they are defined.
const Step kClockOn = write(REG(RCC->APB1ENR), 1u << 0);
// PSC is buffered, so UG is needed to bring the 7 into use: 8 MHz / (7 + 1) = 1 MHz. Without it
// the first period would still run at 8 MHz, as ANewPrescalerWaitsForTheUpdateEvent shows. UG also
// raises UIF, hence the write of 0 to SR last, so that a later UIF comes from the case itself. The
// counter is still stopped here; the cases set CEN once ARR is in place.
const std::vector<Step> kMicrosecondTicks = {
    kClockOn, write(REG(TIM2->PSC), 7), write(REG(TIM2->EGR), EGR_UG), write(REG(TIM2->SR), 0)};

// Channel 1's output as the timer drives it: its duty and the compare in effect.
Step duty(double expected, std::uint32_t compare) {
    // The step runs after duty() has returned, so it must hold its own copies of the arguments;
    // capturing by reference would leave it with dangling ones.
    return [=](Rig& rig) {
        // The duty is the active share of a period of ARR + 1 ticks: CCR1 25 with ARR 99 gives 25
        // / 100 = 0.25. It saturates at 1.0 for CCR1 150, and PWM mode 2 or active-low polarity
        // turns 0.25 into 0.75.
        EXPECT_DOUBLE_EQ(rig.board.tim2().duty(1), expected);
        // This is the compare the channel is using, not the CCR1 register. With preload on, CCR1
        // already reads back 50 while this stays 25 until the next update event.
        EXPECT_EQ(rig.board.tim2().compare(1), compare);
    };
}

// Channel 1 in `mode` on a 100-tick period with `ccr`, counting.
std::vector<Step> pwm(std::uint32_t mode, std::uint32_t ccer, std::uint32_t ccr) {
    // CR1 comes last, so the counter starts with period, mode, compare and output already set. ARR
    // 99 makes 100 ticks, which lets ccr be read as a percentage. CCMR1 is written before CCR1, so
    // with OC1PE set the compare waits in the preload register, and the preload case has to issue
    // UG before it can expect 25.
    return join(
        {kMicrosecondTicks,
         {write(REG(TIM2->ARR), 99), write(REG(TIM2->CCMR1), mode), write(REG(TIM2->CCR1), ccr),
          write(REG(TIM2->CCER), ccer), write(REG(TIM2->CR1), CR1_CEN)}});
}

// The waits are chosen to land just before and just after an event, and upper bounds above the
// exact count absorb the time the accesses take. For the new prescaler, 50 us at 8 MHz count 400,
// the remaining 600 of 1000 take 75 us, and 100 us more at 1 MHz count 100. For ARR with preload,
// 999 is written before ARPE is set and rules the first period: 200 + 200 + 850 = 1250 ticks, less
// 1000, leave 250.
const Case kCases[] = {
    {"TheCounterCountsTicksOfTheClockOverPscPlusOne", "15.4.11 PSC: fCK_PSC / (PSC + 1)",
     join({kMicrosecondTicks,
           {write(REG(TIM2->CR1), CR1_CEN), wait(ticks(100)),
            expect_within(REG(TIM2->CNT), 100, 101)}})},
    {"ANewPrescalerWaitsForTheUpdateEvent",
     "15.3.1: PSC is buffered, the new ratio counts from the next update event",
     {kClockOn, write(REG(TIM2->ARR), 999), write(REG(TIM2->PSC), 7),
      write(REG(TIM2->CR1), CR1_CEN), wait(std::chrono::microseconds(50)),
      expect_within(REG(TIM2->CNT), 400, 410), wait(std::chrono::microseconds(75 + 100)),
      expect_within(REG(TIM2->CNT), 99, 101)}},
    {"TheCounterWrapsAfterArrAndRaisesUif",
     "15.3.2 up-counting mode: 0 to ARR, then an update event; 15.4.5 SR UIF",
     join({kMicrosecondTicks,
           {write(REG(TIM2->ARR), 99), write(REG(TIM2->CR1), CR1_CEN), wait(ticks(98)),
            expect(REG(TIM2->SR), kUif, 0), wait(ticks(3)), expect(REG(TIM2->SR), kUif, kUif),
            expect_within(REG(TIM2->CNT), 1, 2)}})},
    {"UifStaysUntilWrittenWithZero", "15.4.5 SR UIF: rc_w0",
     join({kMicrosecondTicks,
           {write(REG(TIM2->ARR), 99), write(REG(TIM2->CR1), CR1_CEN), wait(ticks(150)),
            expect(REG(TIM2->SR), kUif, kUif), write(REG(TIM2->SR), kUif),
            expect(REG(TIM2->SR), kUif, kUif), write(REG(TIM2->SR), ~kUif),
            expect(REG(TIM2->SR), kUif, 0), wait(ticks(40)), expect(REG(TIM2->SR), kUif, 0),
            wait(ticks(20)), expect(REG(TIM2->SR), kUif, kUif)}})},
    {"UgClearsTheCounterAndRaisesAnUpdate",
     "15.4.6 EGR UG: re-initialises the counter, generates an update (URS = 0)",
     join({kMicrosecondTicks,
           {write(REG(TIM2->ARR), 999), write(REG(TIM2->CR1), CR1_CEN), wait(ticks(500)),
            expect(REG(TIM2->SR), kUif, 0), write(REG(TIM2->EGR), EGR_UG),
            expect_within(REG(TIM2->CNT), 0, 1), expect(REG(TIM2->SR), kUif, kUif)}})},
    {"ArrWithoutPreloadTakesEffectAtOnce",
     "15.3.1 figure 'counter timing, ARPE = 0': the new ARR ends this period",
     join({kMicrosecondTicks,
           {write(REG(TIM2->ARR), 999), write(REG(TIM2->CR1), CR1_CEN), wait(ticks(200)),
            write(REG(TIM2->ARR), 299), wait(ticks(98)), expect(REG(TIM2->SR), kUif, 0),
            wait(ticks(4)), expect(REG(TIM2->SR), kUif, kUif)}})},
    {"ArrWithPreloadWaitsForTheUpdateEvent",
     "15.3.1 figure 'counter timing, ARPE = 1': the new ARR counts from the next period",
     join({kMicrosecondTicks,
           {write(REG(TIM2->ARR), 999), write(REG(TIM2->CR1), CR1_CEN | CR1_ARPE), wait(ticks(200)),
            write(REG(TIM2->ARR), 299), wait(ticks(200)), expect_within(REG(TIM2->CNT), 400, 401),
            expect(REG(TIM2->SR), kUif, 0), wait(ticks(600 + 250)),
            expect_within(REG(TIM2->CNT), 250, 253), expect(REG(TIM2->ARR), 299)}})},
    {"CenOffStopsTheCounterWhereItIs", "15.4.1 CR1 CEN",
     join({kMicrosecondTicks,
           {write(REG(TIM2->ARR), 999), write(REG(TIM2->CR1), CR1_CEN), wait(ticks(300)),
            write(REG(TIM2->CR1), 0), wait(ticks(500)), expect_within(REG(TIM2->CNT), 300, 301),
            write(REG(TIM2->CR1), CR1_CEN), wait(ticks(100)),
            expect_within(REG(TIM2->CNT), 400, 402)}})},
    {"AWriteToCntMovesTheCounter", "15.4.10 CNT",
     join({kMicrosecondTicks,
           {write(REG(TIM2->ARR), 999), write(REG(TIM2->CR1), CR1_CEN), write(REG(TIM2->CNT), 700),
            wait(ticks(50)), expect_within(REG(TIM2->CNT), 750, 751)}})},
    {"PwmMode1IsActiveWhileTheCounterIsBelowTheCompare",
     "15.3.9 PWM mode 1: OC1REF high while CNT < CCR1",
     join({pwm(kPwm1, CCER_CC1E, 25), {duty(0.25, 25)}})},
    {"ACompareOfZeroIsNeverActive", "15.3.9: CCRx = 0 holds OCxREF at 0",
     join({pwm(kPwm1, CCER_CC1E, 0), {duty(0.0, 0)}})},
    {"ACompareAboveArrIsAlwaysActive", "15.3.9: CCRx > ARR holds OCxREF at 1",
     join({pwm(kPwm1, CCER_CC1E, 150), {duty(1.0, 150)}})},
    {"PwmMode2IsTheComplement", "15.4.7 CCMR1 OC1M = 111: inactive while CNT < CCR1",
     join({pwm(kPwm2, CCER_CC1E, 25), {duty(0.75, 25)}})},
    {"ActiveLowPolarityInvertsTheOutput", "15.4.9 CCER CC1P",
     join({pwm(kPwm1, CCER_CC1E | CCER_CC1P, 25), {duty(0.75, 25)}})},
    {"ForcedLevelsIgnoreTheCompare",
     "15.3.7 forced output mode: OC1M = 101 force active, 100 force inactive",
     join({pwm(kForceHigh, CCER_CC1E, 25),
           {duty(1.0, 25), write(REG(TIM2->CCMR1), kForceLow), duty(0.0, 25)}})},
    {"ADisabledChannelDrivesNothing", "15.4.9 CCER CC1E = 0: OC1 not active",
     join({pwm(kPwm1, 0, 25), {duty(0.0, 25)}})},
    {"ACompareWithoutPreloadActsAtOnce",
     "15.4.7 CCMR1 OC1PE = 0: CCR1 can be written at any time, the new value is taken at once",
     join({pwm(kPwm1, CCER_CC1E, 25),
           {wait(ticks(10)), write(REG(TIM2->CCR1), 50), duty(0.5, 50)}})},
    {"ACompareWithPreloadWaitsForTheUpdateEvent",
     "15.4.7 CCMR1 OC1PE = 1: the preload register goes to the active one at each update",
     join({pwm(kPwm1 | CCMR1_OC1PE, CCER_CC1E, 25),
           {write(REG(TIM2->EGR), EGR_UG), duty(0.25, 25), wait(ticks(10)),
            write(REG(TIM2->CCR1), 50), duty(0.25, 25), expect(REG(TIM2->CCR1), 50),
            wait(ticks(91)), duty(0.5, 50)}})},
};

// Each case brings its own clock enable, directly or through kMicrosecondTicks or pwm(), so a new
// case has to start with one of these as well.
MODEL_CASES(GeneralPurposeTimer, kCases);

}  // namespace
