// The Cortex-M3 SysTick timer at register level (PM0056 section 4.5, ARMv7-M
// architecture B3.3; RM0008 7.2 for its clock): the 24-bit reload, the count down,
// COUNTFLAG, the clock source, and what a write to VAL does. The interrupt stays
// off here: the image's handler is not what these cases look at.
#include "register_rig.h"

using models::Case;

namespace {

using namespace models;
using namespace manual::systick;

// TICKINT is left out, so the timer counts without raising its exception;
// CountflagClearsWhenCtrlIsRead checks that through the mask 0x7, which covers ENABLE, TICKINT and
// CLKSOURCE. The cases write this value after LOAD and VAL, because ENABLE starts the count at
// once. Where VAL has just been cleared, the first clock loads RELOAD and the following ones count
// it down: with LOAD 999 the counter shows 999 after 1 clock and 1000 - 250 = 750 after 250. Lower
// bounds such as 750 - 2 * kAccess leave room for the cycles that the accesses around the wait use
// up.
constexpr std::uint32_t kOnHclk = CTRL_ENABLE | CTRL_CLKSOURCE;
// Reads and writes of the cases take this many HCLK cycles each.
constexpr std::uint32_t kAccess = sim::Board::kAccessCycles;

// The current value is unknown at reset (PM0056 4.5.3), so every case clears it
// first, as software must.
const Case kCases[] = {
    {"TheValueAtResetIsAWholeCount",
     "PM0056 4.5.3 STK_VAL: unknown at reset; the model takes the worst case, 2^24 - 1",
     {write(REG(SysTick->LOAD), 99), expect(REG(SysTick->VAL), 0x00FFFFFF),
      write(REG(SysTick->CTRL), kOnHclk), wait(hsi_cycles(1000)),
      expect(REG(SysTick->CTRL), CTRL_COUNTFLAG, 0)}},
    {"ReloadHoldsTwentyFourBits",
     "PM0056 4.5.2 STK_LOAD: RELOAD[23:0]",
     {write(REG(SysTick->LOAD), 0xFFFFFFFF), expect(REG(SysTick->LOAD), 0x00FFFFFF)}},
    {"CalibrationGivesOneMillisecondAtNineMegahertz",
     "PM0056 4.5.4 STK_CALIB: TENMS 9000 (HCLK/8 at 72 MHz), reference present, no skew",
     {expect(REG(SysTick->CALIB), 9000)}},
    {"CountsDownAtTheProcessorClock",
     "PM0056 4.5.3 STK_VAL, 4.5.1 CLKSOURCE = 1: processor clock (AHB)",
     {write(REG(SysTick->LOAD), 999), write(REG(SysTick->VAL), 0),
      write(REG(SysTick->CTRL), kOnHclk), wait(hsi_cycles(250)),
      expect_within(REG(SysTick->VAL), 750 - 2 * kAccess, 750)}},
    {"ExternalReferenceIsHclkOverEight",
     "RM0008 7.2: SysTick's external clock is HCLK / 8; PM0056 4.5.1 CLKSOURCE = 0",
     {write(REG(SysTick->LOAD), 99), write(REG(SysTick->VAL), 0),
      write(REG(SysTick->CTRL), CTRL_ENABLE), wait(hsi_cycles(8 * 50)),
      expect_within(REG(SysTick->VAL), 49, 50), wait(hsi_cycles(8 * 45)),
      expect(REG(SysTick->CTRL), CTRL_COUNTFLAG, 0), wait(hsi_cycles(8 * 10)),
      expect(REG(SysTick->CTRL), CTRL_COUNTFLAG, CTRL_COUNTFLAG)}},
    {"APeriodIsReloadPlusOneClocks",
     "PM0056 4.5.2: RELOAD N gives a period of N+1 clocks",
     {write(REG(SysTick->LOAD), 99), write(REG(SysTick->VAL), 0),
      write(REG(SysTick->CTRL), kOnHclk), wait(hsi_cycles(100 - 2 * kAccess)),
      expect(REG(SysTick->CTRL), CTRL_COUNTFLAG, 0), wait(hsi_cycles(kAccess)),
      expect(REG(SysTick->CTRL), CTRL_COUNTFLAG, CTRL_COUNTFLAG),
      wait(hsi_cycles(100 - 3 * kAccess)), expect(REG(SysTick->CTRL), CTRL_COUNTFLAG, 0),
      wait(hsi_cycles(kAccess)), expect(REG(SysTick->CTRL), CTRL_COUNTFLAG, CTRL_COUNTFLAG)}},
    {"CountflagClearsWhenCtrlIsRead",
     "PM0056 4.5.1 COUNTFLAG: 1 if the timer counted to 0 since CTRL was last read",
     {write(REG(SysTick->LOAD), 99), write(REG(SysTick->VAL), 0),
      write(REG(SysTick->CTRL), kOnHclk), wait(hsi_cycles(150)),
      expect(REG(SysTick->CTRL), CTRL_COUNTFLAG, CTRL_COUNTFLAG),
      expect(REG(SysTick->CTRL), CTRL_COUNTFLAG, 0), expect(REG(SysTick->CTRL), 0x7, kOnHclk)}},
    {"AWriteToValClearsTheCounterAndCountflag",
     "PM0056 4.5.3 STK_VAL: a write of any value clears it to 0 and clears COUNTFLAG",
     {write(REG(SysTick->LOAD), 999), write(REG(SysTick->VAL), 0),
      write(REG(SysTick->CTRL), kOnHclk), wait(hsi_cycles(1500)), write(REG(SysTick->VAL), 1234),
      expect(REG(SysTick->CTRL), CTRL_COUNTFLAG, 0),
      expect_within(REG(SysTick->VAL), 1000 - 3 * kAccess, 999),
      wait(hsi_cycles(1000 - 4 * kAccess)), expect(REG(SysTick->CTRL), CTRL_COUNTFLAG, 0),
      wait(hsi_cycles(kAccess)), expect(REG(SysTick->CTRL), CTRL_COUNTFLAG, CTRL_COUNTFLAG)}},
    {"AReloadOfZeroNeverCounts",
     "PM0056 4.5.2: a start value of 0 has no effect",
     {write(REG(SysTick->LOAD), 0), write(REG(SysTick->VAL), 0), write(REG(SysTick->CTRL), kOnHclk),
      wait(hsi_cycles(1000)), expect(REG(SysTick->CTRL), CTRL_COUNTFLAG, 0),
      expect(REG(SysTick->VAL), 0)}},
    {"AReloadOfZeroStopsTheCountAtItsNextWrap",
     "PM0056 4.5.2: the counter reloads 0 and stays there",
     {write(REG(SysTick->LOAD), 99), write(REG(SysTick->VAL), 0),
      write(REG(SysTick->CTRL), kOnHclk), write(REG(SysTick->LOAD), 0), wait(hsi_cycles(200)),
      expect(REG(SysTick->CTRL), CTRL_COUNTFLAG, CTRL_COUNTFLAG), wait(hsi_cycles(1000)),
      expect(REG(SysTick->CTRL), CTRL_COUNTFLAG, 0), expect(REG(SysTick->VAL), 0)}},
    {"ANewReloadTakesEffectAtTheNextWrap",
     "PM0056 4.5.2: the counter loads RELOAD when it reaches 0",
     {write(REG(SysTick->LOAD), 999), write(REG(SysTick->VAL), 0),
      write(REG(SysTick->CTRL), kOnHclk), wait(hsi_cycles(100)), write(REG(SysTick->LOAD), 99),
      expect_within(REG(SysTick->VAL), 900 - 3 * kAccess, 900), wait(hsi_cycles(900)),
      expect(REG(SysTick->CTRL), CTRL_COUNTFLAG, CTRL_COUNTFLAG),
      expect_within(REG(SysTick->VAL), 0, 99), wait(hsi_cycles(100)),
      expect(REG(SysTick->CTRL), CTRL_COUNTFLAG, CTRL_COUNTFLAG)}},
    {"ADisabledCounterHoldsItsValue",
     "PM0056 4.5.1 ENABLE: 0 stops the counter; enabled, it counts on from VAL",
     {write(REG(SysTick->LOAD), 999), write(REG(SysTick->VAL), 0),
      write(REG(SysTick->CTRL), kOnHclk), wait(hsi_cycles(400)),
      write(REG(SysTick->CTRL), CTRL_CLKSOURCE), wait(hsi_cycles(5000)),
      expect_within(REG(SysTick->VAL), 600 - 2 * kAccess, 600),
      expect(REG(SysTick->CTRL), CTRL_COUNTFLAG, 0), write(REG(SysTick->CTRL), kOnHclk),
      wait(hsi_cycles(550)), expect(REG(SysTick->CTRL), CTRL_COUNTFLAG, 0), wait(hsi_cycles(50)),
      expect(REG(SysTick->CTRL), CTRL_COUNTFLAG, CTRL_COUNTFLAG)}},
    {"ChangingTheClockSourceKeepsTheCount",
     "PM0056 4.5.1 CLKSOURCE: selects the clock the count goes on at",
     {write(REG(SysTick->LOAD), 999), write(REG(SysTick->VAL), 0),
      write(REG(SysTick->CTRL), kOnHclk), wait(hsi_cycles(500)),
      write(REG(SysTick->CTRL), CTRL_ENABLE),
      expect_within(REG(SysTick->VAL), 500 - 3 * kAccess, 500), wait(hsi_cycles(8 * 480)),
      expect(REG(SysTick->CTRL), CTRL_COUNTFLAG, 0), wait(hsi_cycles(8 * 30)),
      expect(REG(SysTick->CTRL), CTRL_COUNTFLAG, CTRL_COUNTFLAG)}},
};

// A read of CTRL clears COUNTFLAG, so an extra read between two steps changes what the next one
// finds. In APeriodIsReloadPlusOneClocks the reads straddle the wrap: counted from the enable, one
// starts at 100 - 2 * kAccess and finds 0, the next at 100 and finds 1. That read plus the wait of
// 100 - 3 * kAccess leads to 200 - 2 * kAccess, the same place one period later. In
// ADisabledCounterHoldsItsValue the stop leaves 1000 - 400 = 600 clocks, so 550 more do not reach
// zero and another 50 do.
MODEL_CASES(SysTickTimer, kCases);

}  // namespace
