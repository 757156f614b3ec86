// Reset and clock control and the flash interface's wait states at register level
// (RM0008 section 7: RCC; section 3.3.3: FLASH_ACR): the oscillators' ready flags,
// the PLL, the system clock switch and its status, the bus prescalers.
#include "register_rig.h"

using models::Case;

namespace {

using namespace models;
using namespace manual::rcc;

// The frequencies the clock tree gives now, in Hz.
Step clocks(std::int64_t sysclk, std::int64_t hclk, std::int64_t pclk1, std::int64_t pclk2) {
    // The step is built while the case table is initialised and runs much later, so it captures
    // the expected values by copy. The bus clocks come from the model as cycle lengths, and
    // dividing the reference rate by a length gives Hz: an HSI cycle is 9 ticks, as hsi_cycles has
    // it, and 72 MHz / 9 = 8 MHz. The division is an integer one, so an expected frequency has to
    // be 72 MHz over a whole number.
    return [=](Rig& rig) {
        const auto& rcc = rig.board.rcc();
        EXPECT_EQ(rcc.sysclk_hz(), sysclk);
        EXPECT_EQ(sim::kReferenceHz / rcc.hclk_cycle().count(), hclk);
        EXPECT_EQ(sim::kReferenceHz / rcc.pclk1_cycle().count(), pclk1);
        EXPECT_EQ(sim::kReferenceHz / rcc.pclk2_cycle().count(), pclk2);
    };
}

// Checked apart from PCLK1 because the two differ once APB1 is divided: with HCLK at 72 MHz and
// APB1 at /2, PCLK1 is 36 MHz but its timers run at 72 MHz. With APB1 undivided they are equal.
Step timer_clock(std::int64_t apb1_timers) {
    return [=](Rig& rig) {
        EXPECT_EQ(sim::kReferenceHz / rig.board.rcc().timer_cycle(sim::Bus::APB1).count(),
                  apb1_timers);
    };
}

// The PLLMUL field of CFGR starts at bit 18 and holds the multiplier less two, so 9 becomes 7 <<
// 18. The field has four bits and takes 2 to 16; a smaller argument would go negative and set the
// register's upper bits.
constexpr std::uint32_t pll_mul(int times) { return static_cast<std::uint32_t>(times - 2) << 18; }

// HSEON is or-ed in so that HSION, which the system still runs on, stays set. The poll fails the
// case if HSERDY never shows, so the row whose crystal does not start sets HSEON itself. This
// vector and kSwitchToPll are copied into kCases during initialisation and must stay defined above
// it.
const std::vector<Step> kCrystal = {set_bits(REG(RCC->CR), CR_HSEON),
                                    poll(REG(RCC->CR), CR_HSERDY, CR_HSERDY)};

// The PLL on `pll` (source and multiplier bits of CFGR), locked, APB1 at /2 (its
// limit is 36 MHz), with `latency` flash wait states. The system clock goes back to
// HSI first: the multiplier is only written with the PLL off.
std::vector<Step> pll_locked(std::uint32_t pll, std::uint32_t latency) {
    // The wait states are written first, while the old system clock still runs, so a case that
    // chains calls has to go up in speed, as 24, 36, 72 MHz does. Writing CFGR with SW at 0
    // returns to HSI; only then does the CR write without PLLON take effect, since the PLL cannot
    // be stopped while it drives the system. 0x4 << 8 is PPRE1 at /2. The steps end with the PLL
    // locked but not selected: the caller adds kSwitchToPll.
    return join({{write(REG(FLASH->ACR), 0x10 | latency)},
                 kCrystal,
                 {write(REG(RCC->CFGR), 0x4u << 8), write(REG(RCC->CR), CR_HSION | CR_HSEON),
                  write(REG(RCC->CFGR), pll | 0x4u << 8), set_bits(REG(RCC->CR), CR_PLLON),
                  poll(REG(RCC->CR), CR_PLLRDY, CR_PLLRDY)}});
}
// PLLSRC feeds the PLL from the 8 MHz crystal. Without that bit its input is HSI halved, and the
// same multiplier gives 4 x 9 = 36 MHz.
constexpr std::uint32_t kCrystalTimes9 = CFGR_PLLSRC | pll_mul(9);            // 72 MHz
// PLLXTPRE halves the crystal before the PLL: 4 MHz x 9. This speed needs one wait state.
constexpr std::uint32_t kHalfCrystalTimes9 = kCrystalTimes9 | CFGR_PLLXTPRE;  // 36 MHz
// 8 MHz x 3, the highest speed that runs with no wait states.
constexpr std::uint32_t kCrystalTimes3 = CFGR_PLLSRC | pll_mul(3);            // 24 MHz

// Or-ing in SW = 2 keeps the multiplier and prescalers, but it relies on SW being 0 before: from
// SW = 1 (HSE) it would give 3.
const Step kSwitchToPll = set_bits(REG(RCC->CFGR), 2);

// SW is bits 0-1 of CFGR and SWS bits 2-3, so SWS reads 0x4 on HSE and 0x8 on the PLL. A request
// for a source that is not ready shows in SW alone, as 0x1 or 0x2. The reset mask of CR leaves out
// the HSI calibration byte. In the prescaler row HPRE 0x8 is /2 and PPRE2 0x5 is /4: 72 MHz gives
// HCLK 36, PCLK1 18 and PCLK2 9. The APB1 timers then read 36 MHz twice, first as 2 x 18, then as
// an undivided 36.
const Case kCases[] = {
    {"ResetRunsOnTheInternalOscillator",
     "7.3.1 CR, 7.3.2 CFGR, 7.3.6 AHBENR reset values",
     {expect(REG(RCC->CR), 0x030F00FF, CR_HSION | CR_HSIRDY | 16u << 3), expect(REG(RCC->CFGR), 0),
      expect(REG(RCC->AHBENR), 0x14), expect(REG(RCC->APB2ENR), 0), expect(REG(RCC->APB1ENR), 0),
      clocks(8'000'000, 8'000'000, 8'000'000, 8'000'000)}},
    {"HseReadySetsOnlyAfterTheCrystalHasStarted",
     "7.3.1 CR: HSERDY set by hardware once the oscillator is stable",
     join({{mark()},
           kCrystal,
           {elapsed(std::chrono::microseconds(100), std::chrono::milliseconds(10))}})},
    {"ACrystalThatNeverStartsLeavesHseReadyClear",
     "7.2.1 HSE clock: HSERDY only for a running oscillator",
     {set_bits(REG(RCC->CR), CR_HSEON), wait(std::chrono::milliseconds(50)),
      expect(REG(RCC->CR), CR_HSEON | CR_HSERDY, CR_HSEON)},
     {.crystal_starts = false}},
    {"HseOffClearsHseReady", "7.3.1 CR: HSERDY follows HSEON off",
     join({kCrystal,
           {write(REG(RCC->CR), CR_HSION), expect(REG(RCC->CR), CR_HSEON | CR_HSERDY, 0)}})},
    {"PllLocksOnlyOnceItsSourceRuns", "7.3.1 CR: PLLRDY set by hardware when the PLL is locked",
     join({{write(REG(RCC->CFGR), CFGR_PLLSRC | pll_mul(9)), set_bits(REG(RCC->CR), CR_PLLON),
            wait(std::chrono::milliseconds(10)), expect(REG(RCC->CR), CR_PLLRDY, 0)},
           kCrystal,
           {mark(), poll(REG(RCC->CR), CR_PLLRDY, CR_PLLRDY),
            elapsed(std::chrono::microseconds(1), std::chrono::milliseconds(2)),
            clocks(8'000'000, 8'000'000, 8'000'000, 8'000'000)}})},
    {"PllInputIsHsiHalvedTheCrystalOrTheCrystalHalved", "7.3.2 CFGR: PLLSRC, PLLXTPRE, PLLMUL",
     join({{write(REG(FLASH->ACR), 0x11)},
           kCrystal,
           {write(REG(RCC->CFGR), pll_mul(9)), set_bits(REG(RCC->CR), CR_PLLON),
            poll(REG(RCC->CR), CR_PLLRDY, CR_PLLRDY), kSwitchToPll,
            expect(REG(RCC->CFGR), CFGR_SWS, 0x8),
            clocks(36'000'000, 36'000'000, 36'000'000, 36'000'000), write(REG(RCC->CFGR), 0),
            write(REG(RCC->CR), CR_HSION | CR_HSEON),
            write(REG(RCC->CFGR), CFGR_PLLSRC | CFGR_PLLXTPRE | pll_mul(6)),
            set_bits(REG(RCC->CR), CR_PLLON), poll(REG(RCC->CR), CR_PLLRDY, CR_PLLRDY),
            kSwitchToPll, clocks(24'000'000, 24'000'000, 24'000'000, 24'000'000)}})},
    {"SwitchToAReadySourceShowsInSwsAtOnce",
     "7.3.2 CFGR: SWS indicates the clock used as system clock",
     join({kCrystal,
           {write(REG(RCC->CFGR), 1), expect(REG(RCC->CFGR), CFGR_SWS, 0x4),
            clocks(8'000'000, 8'000'000, 8'000'000, 8'000'000)}})},
    {"SwitchToASourceStillLockingHappensWhenItIsReady",
     "7.2.6 system clock selection: a source not yet ready is switched to once it is",
     join({{write(REG(FLASH->ACR), 0x12)},
           kCrystal,
           {write(REG(RCC->CFGR), kCrystalTimes9 | 0x4u << 8), set_bits(REG(RCC->CR), CR_PLLON),
            kSwitchToPll, expect(REG(RCC->CFGR), CFGR_SW | CFGR_SWS, 0x2),
            poll(REG(RCC->CR), CR_PLLRDY, CR_PLLRDY), expect(REG(RCC->CFGR), CFGR_SWS, 0x8),
            clocks(72'000'000, 72'000'000, 36'000'000, 72'000'000)}})},
    {"SwitchToAStoppedSourceNeverHappens",
     "7.2.6 system clock selection: the switch needs the target ready",
     {write(REG(RCC->CFGR), 1), wait(std::chrono::milliseconds(10)),
      expect(REG(RCC->CFGR), CFGR_SW | CFGR_SWS, 0x1),
      clocks(8'000'000, 8'000'000, 8'000'000, 8'000'000)}},
    {"SwsIsReadOnly",
     "7.3.2 CFGR: SWS set and cleared by hardware",
     {write(REG(RCC->CFGR), 0xC), expect(REG(RCC->CFGR), CFGR_SWS, 0)}},
    {"TheCrystalRunningTheSystemCannotBeStopped",
     "7.3.1 CR: HSEON cannot be reset while HSE is the system clock",
     join({kCrystal,
           {write(REG(RCC->CFGR), 1), write(REG(RCC->CR), CR_HSION),
            expect(REG(RCC->CR), CR_HSEON | CR_HSERDY, CR_HSEON | CR_HSERDY),
            expect(REG(RCC->CFGR), CFGR_SWS, 0x4)}})},
    {"ThePllRunningTheSystemCannotBeStopped",
     "7.3.1 CR: PLLON cannot be reset while the PLL is the system clock",
     join({pll_locked(kCrystalTimes9, 2),
           {kSwitchToPll, write(REG(RCC->CR), CR_HSION),
            expect(REG(RCC->CR), CR_PLLON | CR_PLLRDY | CR_HSEON, CR_PLLON | CR_PLLRDY | CR_HSEON),
            clocks(72'000'000, 72'000'000, 36'000'000, 72'000'000)}})},
    {"BusPrescalersDivideAndApbTimersRunAtTwiceADividedBus",
     "7.3.2 CFGR: HPRE, PPRE1, PPRE2; 7.2 timer clocks x2 when the APB prescaler is not 1",
     join({pll_locked(kCrystalTimes9, 2),
           {kSwitchToPll, clocks(72'000'000, 72'000'000, 36'000'000, 72'000'000),
            timer_clock(72'000'000), set_bits(REG(RCC->CFGR), 0x8u << 4 | 0x5u << 11),
            clocks(72'000'000, 36'000'000, 18'000'000, 9'000'000), timer_clock(36'000'000),
            write(REG(RCC->CFGR), kCrystalTimes9 | 0x8u << 4 | 2),
            clocks(72'000'000, 36'000'000, 36'000'000, 36'000'000), timer_clock(36'000'000)}})},
    {"FlashResetHasPrefetchOnAndNoWaitStates",
     "3.3.3 FLASH_ACR reset value 0x30",
     {expect(REG(FLASH->ACR), 0x30)}},
    {"FlashLatencyAndHalfCycleReadBack",
     "3.3.3 FLASH_ACR: LATENCY, HLFCYA",
     {write(REG(FLASH->ACR), 0x1A), expect(REG(FLASH->ACR), 0x3A)}},
    {"FlashPrefetchStatusFollowsTheEnableAndIgnoresWrites",
     "3.3.3 FLASH_ACR: PRFTBS read-only",
     {write(REG(FLASH->ACR), 0x22), expect(REG(FLASH->ACR), 0x02)}},
    {"SeventyTwoMHzOnOneWaitStateIsAFault",
     "3.3.3 FLASH_ACR: two wait states for 48 < SYSCLK <= 72 MHz",
     join({pll_locked(kCrystalTimes9, 1),
           {faults(kSwitchToPll, "flash latency of 1 wait states")}})},
    {"ThirtySixMHzOnNoWaitStateIsAFault",
     "3.3.3 FLASH_ACR: one wait state for 24 < SYSCLK <= 48 MHz",
     join({pll_locked(kHalfCrystalTimes9, 0),
           {faults(kSwitchToPll, "flash latency of 0 wait states")}})},
    {"EachSpeedRunsOnItsWaitStates",
     "3.3.3 FLASH_ACR: zero wait states up to 24 MHz, one up to 48, two up to 72",
     join({pll_locked(kCrystalTimes3, 0),
           {kSwitchToPll, clocks(24'000'000, 24'000'000, 12'000'000, 24'000'000)},
           pll_locked(kHalfCrystalTimes9, 1),
           {kSwitchToPll, clocks(36'000'000, 36'000'000, 18'000'000, 36'000'000)},
           pll_locked(kCrystalTimes9, 2),
           {kSwitchToPll, clocks(72'000'000, 72'000'000, 36'000'000, 72'000'000)}})},
};

// Row names become the test names, so they must be unique and use only letters, digits and
// underscores.
MODEL_CASES(Rcc, kCases);

}  // namespace
