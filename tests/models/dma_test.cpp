// DMA1 channel 1 serving ADC1 at register level (RM0008 section 13: 13.3.3 DMA
// channels with circular mode, 13.3.4 data widths, 13.4 registers): the count in
// CNDTR, normal and circular passes, the half and full transfer flags and IFCR.
#include "adc_dma.h"

using models::Case;

namespace {

using namespace models;
using sim::AnalogInput;

// These bits sit in channel 1's nibble of ISR and at the same places in IFCR, so one constant
// serves both as an expected flag and as the bit that clears it.
constexpr std::uint32_t kGif = 1u << 0, kTcif = 1u << 1, kHtif = 1u << 2;
constexpr std::uint32_t kHalfwords = 1u << 8 | 1u << 10;  // PSIZE and MSIZE 16 bits

// Channel 1 from ADC1's data register into `ram`, `count` transfers, with `ccr`
// (enable left to the case); ADC1 converting channel 2 continuously on request.
std::vector<Step> ring(RamPtr ram, std::uint32_t count, std::uint32_t ccr) {
    // The addresses and the count go in before CCR, because a channel already enabled ignores
    // them. The last write only switches the ADC on; conversions begin with kStart, so a case can
    // check or change registers before the first transfer.
    return join({kAdcClockOn,
                 {hold(AnalogInput::Temp0, 1.0), write(REG(DMA1_Channel1->CPAR), ADC1_BASE + 0x4C),
                  point_cmar_at(ram), write(REG(DMA1_Channel1->CNDTR), count),
                  write(REG(DMA1_Channel1->CCR), ccr), write(REG(ADC1->SQR3), 2),
                  write(REG(ADC1->CR2), CR2_ADON | CR2_CONT | CR2_DMA)}});
}
// Repeats the CR2 value that ring() wrote last. Setting ADON on an ADC that is already on starts
// conversion only if no other bit changes in the same write, so the two values must stay equal.
const Step kStart = write(REG(ADC1->CR2), CR2_ADON | CR2_CONT | CR2_DMA);
// As long as n conversions take.
Step conversions_pass(int n) { return wait(kConversion * n); }

constexpr std::uint32_t kCircular = CCR_EN | CCR_CIRC | CCR_MINC | kHalfwords;
constexpr std::uint32_t kNormal = CCR_EN | CCR_MINC | kHalfwords;

// Codes for the input held at 1.0 and at 2.0. Two distinct values show which pass wrote a
// halfword.
const auto kA = code(1.0), kB = code(2.0);

// Every case makes its own Ram, shared by its steps, and the untouched pattern in it shows where
// no transfer landed.
std::vector<Case> cases() {
    std::vector<Case> all;
    {
        auto ram = std::make_shared<Ram>();
        all.push_back({"CndtrCountsDownOneForEachTransfer",
                       "13.4.4 CNDTR: decremented after each transfer",
                       join({ring(ram, 8, kCircular),
                             {expect(REG(DMA1_Channel1->CNDTR), 8), kStart, conversions_pass(3),
                              expect(REG(DMA1_Channel1->CNDTR), 5),
                              halfwords(ram, {kA, kA, kA, Ram::kUntouchedHalf})}})});
    }
    {
        auto ram = std::make_shared<Ram>();
        // Four transfers use up the count and reload it to 4, and two more leave 4 - 2 = 2. The
        // input changes between the passes, so kB in the first two halfwords proves the address
        // went back, and the untouched fifth that it did not run on.
        all.push_back(
            {"CircularModeReloadsTheCountAndWrapsToTheStart",
             "13.3.3 DMA channels, circular mode: CNDTR reloaded, the address back to CMAR",
             join({ring(ram, 4, kCircular),
                   {kStart, conversions_pass(4), halfwords(ram, {kA, kA, kA, kA}),
                    hold(AnalogInput::Temp0, 2.0), conversions_pass(2),
                    expect(REG(DMA1_Channel1->CNDTR), 2),
                    halfwords(ram, {kB, kB, kA, kA, Ram::kUntouchedHalf})}})});
    }
    {
        auto ram = std::make_shared<Ram>();
        // Ten conversions meet a count of three, so seven requests must leave memory, the count
        // and the flags alone.
        all.push_back(
            {"NormalModeStopsAtZeroWithTheTransferCompleteFlag",
             "13.3.3 DMA channels: no request is served once CNDTR is 0 (normal mode); 13.4.1 ISR "
             "TCIF1",
             join({ring(ram, 3, kNormal),
                   {kStart, conversions_pass(10), expect(REG(DMA1_Channel1->CNDTR), 0),
                    expect(REG(DMA1->ISR), 0xF, kGif | kTcif | kHtif),
                    halfwords(ram, {kA, kA, kA, Ram::kUntouchedHalf, Ram::kUntouchedHalf})}})});
    }
    {
        auto ram = std::make_shared<Ram>();
        // Half of 4 is 2: no flag after one transfer, HTIF after the second, TCIF joining it after
        // the fourth. Reading ISR clears nothing.
        all.push_back(
            {"HalfTransferFlagSetsAtHalfThePass", "13.4.1 ISR HTIF1: half of the transfers done",
             join({ring(ram, 4, kCircular),
                   {kStart, conversions_pass(1), expect(REG(DMA1->ISR), 0xF, 0),
                    conversions_pass(1), expect(REG(DMA1->ISR), 0xF, kGif | kHtif),
                    conversions_pass(2), expect(REG(DMA1->ISR), 0xF, kGif | kHtif | kTcif)}})});
    }
    {
        auto ram = std::make_shared<Ram>();
        // The ADC is switched off before the flags are read, or the circular pass would go on and
        // set them again between the clears. GIF stays up after CTCIF because HTIF is still
        // pending.
        all.push_back(
            {"IfcrClearsTheFlagsItNamesAndCgifClearsThemAll", "13.4.2 IFCR: CTCIF1, CHTIF1, CGIF1",
             join(
                 {ring(ram, 4, kCircular),
                  {kStart, conversions_pass(4), write(REG(ADC1->CR2), 0),
                   expect(REG(DMA1->ISR), 0xF, kGif | kHtif | kTcif), write(REG(DMA1->IFCR), kTcif),
                   expect(REG(DMA1->ISR), 0xF, kGif | kHtif), write(REG(DMA1->IFCR), kGif),
                   expect(REG(DMA1->ISR), 0xF, 0), expect(REG(DMA1->IFCR), 0)}})});
    }
    {
        auto ram = std::make_shared<Ram>();
        // ring() has already set EN, so both writes must be dropped, and the transfer still comes
        // from the ADC.
        all.push_back(
            {"CndtrAndTheAddressesAreFixedWhileTheChannelRuns",
             "13.4.4 CNDTR, 13.4.5 CPAR, 13.4.6 CMAR: written only while the channel is off",
             join({ring(ram, 4, kCircular),
                   {write(REG(DMA1_Channel1->CNDTR), 100),
                    write(REG(DMA1_Channel1->CPAR), 0x40013804),
                    expect(REG(DMA1_Channel1->CNDTR), 4),
                    expect(REG(DMA1_Channel1->CPAR), ADC1_BASE + 0x4C), kStart, conversions_pass(1),
                    halfwords(ram, {kA})}})});
    }
    {
        auto ram = std::make_shared<Ram>();
        // PSIZE stays at 16 bits while MSIZE is 32, so each transfer fills a whole word and the
        // address steps by four bytes.
        all.push_back(
            {"AWordWideMemorySideZeroExtendsTheHalfword",
             "13.3.4 programmable data width: 16-bit source to a 32-bit destination is zero-padded",
             join({ring(ram, 2, CCR_EN | CCR_CIRC | CCR_MINC | 1u << 8 | 2u << 10),
                   {kStart, conversions_pass(2), words(ram, {kA, kA, Ram::kUntouched})}})});
    }
    {
        auto ram = std::make_shared<Ram>();
        all.push_back(
            {"WithoutMemoryIncrementEveryTransferLandsOnTheSameHalfword", "13.4.3 CCR MINC = 0",
             join({ring(ram, 4, CCR_EN | CCR_CIRC | kHalfwords),
                   {kStart, conversions_pass(3), halfwords(ram, {kA, Ram::kUntouchedHalf})}})});
    }
    return all;
}

// Built during static initialisation, so kStart, kA and kB must stay defined above it.
const std::vector<Case> kCases = cases();

MODEL_CASES(DmaChannel, kCases);

}  // namespace
