// GPIO port A at register level (RM0008 section 9: GPIO functional description and
// registers): the configuration nibbles of CRL/CRH, the output latch ODR, its
// atomic set/reset through BSRR and BRR, and what IDR and the pin itself show.
#include "register_rig.h"

using models::Case;
using sim::Level;

namespace {

using namespace models;

// Each case begins with this step, since a peripheral's registers cannot be used until its clock
// is enabled. It is needed even by the cases that only read reset values.
const Step kClockOn = write(REG(RCC->APB2ENR), 1u << 2);  // IOPAEN

// What a logic analyser on PAn sees.
Step level(int pin, Level expected) {
    // Asks the board for the level on the wire and not IDR, so a case can tell the pin from the
    // register: an analog input, for one, reads 0 in IDR whatever drives the pin. Both sides are
    // cast to char so that a failure prints a readable value.
    return [pin, expected](Rig& rig) {
        EXPECT_EQ(static_cast<char>(rig.board.level(sim::PinId{sim::Port::A, pin})),
                  static_cast<char>(expected))
            << "PA" << pin;
    };
}

// Something outside the chip drives PAn (nullopt: nothing does).
Step drive(int pin, std::optional<Level> by) {
    // The port is given a function from pin number to level. It answers for the named pin alone
    // and gives nullopt for the others, so they stay undriven. Both values are captured by copy
    // because the function outlives the step that installs it.
    return [pin, by](Rig& rig) {
        rig.board.gpio(sim::Port::A).set_external_drive([pin, by](int p) {
            return p == pin ? by : std::nullopt;
        });
    };
}

// CRL and CRH hold one hex digit per pin, the lowest digit for pin 0 or pin 8, and 4 is a floating
// input. So 0x44321444 gives pins 3, 4 and 5 the digits 1, 2 and 3, the three output speeds, and
// ODR 0x0028 then drives 3 and 5 high and 4 low. In the other digits used, 7 is an open-drain
// output, 8 a pulled input, 0 analog and B an alternate output. For BSRR, 0x00300003 on a latch of
// 0x00F0 resets bits 4 and 5 and sets bits 0 and 1, leaving 0x00C3. A third argument to expect
// limits the comparison to those bits.
const Case kCases[] = {
    {"ResetConfigurationIsFloatingInputAndLatchZero",
     "9.2.1 CRL, 9.2.2 CRH, 9.2.4 ODR reset values",
     {kClockOn, expect(REG(GPIOA->CRL), 0x44444444), expect(REG(GPIOA->CRH), 0x44444444),
      expect(REG(GPIOA->ODR), 0), level(2, Level::Z)}},
    {"EveryOutputSpeedDrivesTheLatch",
     "9.2.1 MODEy 01/10/11 are outputs at 10, 2 and 50 MHz",
     {kClockOn, write(REG(GPIOA->ODR), 0x0028), write(REG(GPIOA->CRL), 0x44321444),
      level(3, Level::High), level(4, Level::Low), level(5, Level::High),
      expect(REG(GPIOA->IDR), 0x0038, 0x0028)}},
    {"CrhConfiguresPinsEightToFifteen",
     "9.2.2 CRH: CNF/MODE of pins 8 to 15",
     {kClockOn, write(REG(GPIOA->CRH), 0x44444434), write(REG(GPIOA->ODR), 0x0200),
      level(9, Level::High), level(8, Level::Z), expect(REG(GPIOA->CRL), 0x44444444)}},
    {"LatchWrittenBeforeTheModeShowsWhenThePinBecomesAnOutput",
     "9.1.8 output configuration: the output driver takes ODR when enabled",
     {kClockOn, write(REG(GPIOA->ODR), 0x0004), level(2, Level::Z),
      write(REG(GPIOA->CRL), 0x44444344), level(2, Level::High)}},
    {"OpenDrainOutputOnlyPullsLow",
     "9.1.8: open drain, a 0 in ODR activates the N-MOS, a 1 leaves the pin floating",
     {kClockOn, write(REG(GPIOA->CRL), 0x44444744), write(REG(GPIOA->ODR), 0x0004),
      level(2, Level::Z), drive(2, Level::High), level(2, Level::High),
      expect(REG(GPIOA->IDR), 0x0004, 0x0004), write(REG(GPIOA->ODR), 0), level(2, Level::Low),
      expect(REG(GPIOA->IDR), 0x0004, 0)}},
    {"PullInputTakesItsDirectionFromOdr",
     "9.1.1 table 20: input pull-up/pull-down selected by ODR",
     {kClockOn, write(REG(GPIOA->CRL), 0x44448844), write(REG(GPIOA->ODR), 0x0004),
      expect(REG(GPIOA->IDR), 0x000C, 0x0004), level(2, Level::High), level(3, Level::Low),
      drive(2, Level::Low), expect(REG(GPIOA->IDR), 0x000C, 0)}},
    {"FloatingInputReadsWhatDrivesIt",
     "9.1.7 input configuration: the Schmitt trigger samples the pin into IDR",
     {kClockOn, drive(4, Level::High), expect(REG(GPIOA->IDR), 0x0010, 0x0010),
      drive(4, Level::Low), expect(REG(GPIOA->IDR), 0x0010, 0)}},
    {"AnalogInputReadsZeroInIdr",
     "9.1.10 analog configuration: the Schmitt trigger is off, IDR reads 0",
     {kClockOn, write(REG(GPIOA->CRL), 0x44404444), drive(4, Level::High),
      expect(REG(GPIOA->IDR), 0x0010, 0)}},
    {"AlternateOutputIgnoresTheLatch",
     "9.1.9 alternate function output: the peripheral drives the pin, not ODR",
     {kClockOn, write(REG(GPIOA->ODR), 0x0001), write(REG(GPIOA->CRL), 0x4444444B),
      level(0, Level::Low)}},  // TIM2 channel 1 is off: duty 0
    {"OdrHoldsSixteenBits",
     "9.2.4 ODR: bits 31:16 reserved",
     {kClockOn, write(REG(GPIOA->ODR), 0xFFFFFFFF), expect(REG(GPIOA->ODR), 0x0000FFFF)}},
    {"IdrIsReadOnly",
     "9.2.3 IDR: read-only",
     {kClockOn, write(REG(GPIOA->CRL), 0x44444344), write(REG(GPIOA->IDR), 0xFFFF),
      expect(REG(GPIOA->IDR), 0x0004, 0), level(2, Level::Low)}},
    {"BsrrSetsAndResetsOnlyTheNamedPins",
     "9.2.5 BSRR: BSy sets ODRy, BRy resets it, zeros change nothing",
     {kClockOn, write(REG(GPIOA->ODR), 0x00F0), write(REG(GPIOA->BSRR), 0x00300003),
      expect(REG(GPIOA->ODR), 0x00C3)}},
    {"BsrrSetHalfWinsWhenBothHalvesNameAPin",
     "9.2.5 BSRR: if both BSx and BRx are set, BSx has priority",
     {kClockOn, write(REG(GPIOA->CRL), 0x44444344), write(REG(GPIOA->BSRR), 0x00050005),
      expect(REG(GPIOA->ODR), 0x0005), level(2, Level::High)}},
    {"BsrrAndBrrReadAsZero",
     "9.2.5 BSRR, 9.2.6 BRR: write-only",
     {kClockOn, write(REG(GPIOA->ODR), 0x0F0F), expect(REG(GPIOA->BSRR), 0),
      expect(REG(GPIOA->BRR), 0)}},
    {"BrrResetsWithItsLowHalfOnly",
     "9.2.6 BRR: BRy resets ODRy, bits 31:16 reserved",
     {kClockOn, write(REG(GPIOA->ODR), 0xFFFF), write(REG(GPIOA->BRR), 0xFFFF0001),
      expect(REG(GPIOA->ODR), 0xFFFE)}},
};

MODEL_CASES(Gpio, kCases);

}  // namespace
