// ADC1 at register level (RM0008 section 11: 11.3 functional description, 11.4
// calibration, 11.5 data alignment, 11.6 channel-by-channel sample time, 11.12
// registers): power and start, calibration, one conversion's length, the data
// register and EOC, single and continuous scans.
#include "adc_dma.h"

using models::Case;

namespace {

using namespace models;
using sim::AnalogInput;

// Drives ADC1 through its registers and checks flags, data, conversion counts and elapsed time.
// Each case joins shared opening steps with its own accesses, and their order matters: clocks
// first, then the input and its channel, then power, then a start, and only then the wait and the
// expectations. Waits are counted in ADC clocks of two HSI cycles each, so they hold only while
// the clock dividers keep their reset settings. The steps here hold channel 2 at 1 V and make it
// the first rank; with SQR1 left at reset the sequence is that one channel long.
const std::vector<Step> kTemp0AtOneVolt = {hold(AnalogInput::Temp0, 1.0),
                                           write(REG(ADC1->SQR3), 2)};

// A software start repeats the same CR2 value, because a write that changes another bit along with
// ADON starts no conversion. The long-sample case waits 239.5 + 12.5 = 252 ADC clocks, or 504 HSI
// cycles, and looks for EOC 10 cycles early to prove it is not set too soon. In the scan case, 2
// in the L field means three ranks, and SQR3 orders them as channels 3, 4, 2: 1.5 V, 2.5 V, then
// 0.5 V, which is what DR holds at the end. Writing ~0x2 to SR clears EOC alone, since ones leave
// flags unchanged.
const Case kCases[] = {
    {"CalibrationTakesEightyThreeClocksAndThenClearsCal",
     "11.4 calibration: CAL cleared by hardware at its end (tCAL = 83 ADC clocks)",
     join({kAdcClockOn,
           {write(REG(ADC1->CR2), CR2_ADON), mark(), set_bits(REG(ADC1->CR2), CR2_CAL),
            poll(REG(ADC1->CR2), CR2_CAL, 0),
            elapsed(adc_clocks(83), adc_clocks(83) + hsi_cycles(3 * sim::Board::kAccessCycles))}})},
    {"ResetCalibrationClearsRstcalWhenDone",
     "11.12.3 CR2 RSTCAL: cleared by hardware once the calibration registers are initialised",
     join({kAdcClockOn,
           {write(REG(ADC1->CR2), CR2_ADON), set_bits(REG(ADC1->CR2), CR2_RSTCAL),
            poll(REG(ADC1->CR2), CR2_RSTCAL, 0)}})},
    {"CalibrationWithTheAdcOffNeverEnds",
     "11.4: the ADC must be powered on (ADON) before calibration",
     join({kAdcClockOn,
           {faults(write(REG(ADC1->CR2), CR2_CAL), "calibration started while the ADC is off")}})},
    {"TheFirstAdonWakesTheAdcTheSecondStartsAConversion",
     "11.3.1 ADC on-off control; 11.12.3 CR2 ADON",
     join(
         {kAdcClockOn,
          kTemp0AtOneVolt,
          {write(REG(ADC1->CR2), CR2_ADON), wait(std::chrono::microseconds(100)),
           expect(REG(ADC1->SR), 0x2, 0), conversions(0), write(REG(ADC1->CR2), CR2_ADON),
           wait(kConversion), expect(REG(ADC1->SR), 0x2, 0x2), expect(REG(ADC1->DR), code(1.0))}})},
    {"AConversionTakesTheSampleTimePlusTwelveAndAHalfClocks",
     "11.6: Tconv = sample time + 12.5 cycles; SMPR2 SMP2 = 111 is 239.5 cycles",
     join(
         {kAdcClockOn,
          kTemp0AtOneVolt,
          {write(REG(ADC1->SMPR2), 7u << 6), write(REG(ADC1->CR2), CR2_ADON),
           write(REG(ADC1->CR2), CR2_ADON), wait(adc_clocks(252) - hsi_cycles(10)),
           expect(REG(ADC1->SR), 0x2, 0), wait(hsi_cycles(10)), expect(REG(ADC1->SR), 0x2, 0x2)}})},
    {"ReadingTheDataRegisterClearsEoc", "11.12.1 SR EOC: cleared by software or by reading DR",
     join({kAdcClockOn,
           kTemp0AtOneVolt,
           {write(REG(ADC1->CR2), CR2_ADON), write(REG(ADC1->CR2), CR2_ADON), wait(kConversion),
            expect(REG(ADC1->SR), 0x2, 0x2), read(REG(ADC1->DR)), expect(REG(ADC1->SR), 0x2, 0),
            write(REG(ADC1->CR2), CR2_ADON), wait(kConversion), expect(REG(ADC1->SR), 0x2, 0x2),
            write(REG(ADC1->SR), ~0x2u), expect(REG(ADC1->SR), 0x2, 0)}})},
    {"LeftAlignmentPutsTheTwelveBitsAtTheTop", "11.5 data alignment: ALIGN = 1",
     join(
         {kAdcClockOn,
          kTemp0AtOneVolt,
          {write(REG(ADC1->CR2), CR2_ADON | CR2_ALIGN), write(REG(ADC1->CR2), CR2_ADON | CR2_ALIGN),
           wait(kConversion), expect(REG(ADC1->DR), static_cast<std::uint32_t>(code(1.0)) << 4)}})},
    {"SwstartStartsAConversionWhenItIsTheSelectedTrigger",
     "11.12.3 CR2 SWSTART with EXTSEL = 111 and EXTTRIG; cleared when the conversion starts",
     join({kAdcClockOn,
           kTemp0AtOneVolt,
           {write(REG(ADC1->CR2), CR2_ADON | CR2_EXTTRIG | CR2_EXTSEL),
            wait(std::chrono::microseconds(10)), conversions(0),
            set_bits(REG(ADC1->CR2), CR2_SWSTART), expect(REG(ADC1->CR2), CR2_SWSTART, 0),
            wait(kConversion), conversions(1), expect(REG(ADC1->DR), code(1.0))}})},
    {"SwstartWithoutItsTriggerSelectedStartsNothing",
     "11.12.3 CR2 EXTTRIG: conversion on external event off",
     join({kAdcClockOn,
           kTemp0AtOneVolt,
           {write(REG(ADC1->CR2), CR2_ADON | CR2_EXTSEL), set_bits(REG(ADC1->CR2), CR2_SWSTART),
            wait(std::chrono::microseconds(100)), conversions(0)}})},
    {"ASingleScanConvertsEachRankOnceInSequenceOrder",
     "11.3.8 scan mode; 11.12.9-11 SQR1 L and the ranks of SQR3; the data register keeps the last",
     join({kAdcClockOn,
           {hold(AnalogInput::Temp0, 0.5), hold(AnalogInput::Temp1, 1.5),
            hold(AnalogInput::Current0, 2.5), write(REG(ADC1->CR1), CR1_SCAN),
            write(REG(ADC1->SQR1), 2u << 20), write(REG(ADC1->SQR3), 3 | 4u << 5 | 2u << 10),
            write(REG(ADC1->CR2), CR2_ADON), write(REG(ADC1->CR2), CR2_ADON), wait(kConversion * 2),
            conversions(2), wait(kConversion), conversions(3), expect(REG(ADC1->DR), code(0.5)),
            wait(kConversion * 10), conversions(3)}})},
    {"ContinuousModeStartsEachConversionAsTheLastEnds", "11.3.5 continuous conversion mode: CONT",
     join({kAdcClockOn,
           kTemp0AtOneVolt,
           {write(REG(ADC1->CR2), CR2_ADON | CR2_CONT), write(REG(ADC1->CR2), CR2_ADON | CR2_CONT),
            wait(kConversion * 10), conversions(10), hold(AnalogInput::Temp0, 2.0),
            wait(kConversion), expect(REG(ADC1->DR), code(2.0))}})},
    {"PowerOffStopsTheConversions",
     "11.3.1: clearing ADON stops conversions and powers the ADC down",
     join({kAdcClockOn,
           kTemp0AtOneVolt,
           {write(REG(ADC1->CR2), CR2_ADON | CR2_CONT), write(REG(ADC1->CR2), CR2_ADON | CR2_CONT),
            wait(kConversion * 4), write(REG(ADC1->CR2), 0), wait(kConversion * 4),
            conversions(4)}})},
};

// The cases do not build on one another: each one starts with kAdcClockOn and powers the converter
// itself where it needs it. The exact counts given to conversions(), such as 3 after the scan or 4
// after power-off, include everything converted since power-up, so an extra start added to a case
// changes its expected number.
MODEL_CASES(AdcConverter, kCases);

}  // namespace
