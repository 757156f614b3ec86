// What the ADC and DMA cases share: inputs held at voltages, the codes they
// convert to, and a stretch of RAM the DMA channel writes into.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "register_rig.h"

namespace models {

using namespace manual::adc;
using namespace manual::dma;

// ADC1 and DMA1 clocked; ADCCLK is PCLK2 / 2 = 4 MHz off the reset clock.
inline const std::vector<Step> kAdcClockOn = {write(REG(RCC->APB2ENR), 1u << 9),
                                              write(REG(RCC->AHBENR), 0x15)};
constexpr Duration adc_clocks(std::int64_t n) { return hsi_cycles(2 * n); }
// Sample time 1.5 clocks (SMPR code 0) plus 12.5 of conversion.
constexpr Duration kConversion = adc_clocks(14);

// Channels 2, 3 and 4 read the inputs the board calls Temp0, Temp1 and Current0.
inline Step hold(sim::AnalogInput input, double volts) {
    return [input, volts](Rig& rig) { rig.board.hold_input(input, volts); };
}
inline std::uint16_t code(double volts) { return sim::AnalogFrontEnd::code(volts); }

// The ADC on and calibrated, as a start-up does it.
inline const std::vector<Step> kAdcOn = {
    write(REG(ADC1->CR2), CR2_ADON), set_bits(REG(ADC1->CR2), CR2_RSTCAL),
    poll(REG(ADC1->CR2), CR2_RSTCAL, 0), set_bits(REG(ADC1->CR2), CR2_CAL),
    poll(REG(ADC1->CR2), CR2_CAL, 0)};

// Conversions completed since the ADC was powered.
inline Step conversions(std::uint64_t n) {
    return [n](Rig& rig) { EXPECT_EQ(rig.board.adc().conversions(), n); };
}

// RAM the DMA writes into: a few words, marked so that a word it never wrote shows.
struct Ram {
    static constexpr std::uint32_t kUntouched = 0xBEEFBEEF;
    static constexpr std::uint32_t kUntouchedHalf = 0xBEEF;
    std::array<std::uint32_t, 8> words;
    Ram() { words.fill(kUntouched); }
    std::uint16_t halfword(std::size_t i) const {
        return static_cast<std::uint16_t>(words[i / 2] >> (16 * (i % 2)));
    }
};
using RamPtr = std::shared_ptr<Ram>;

inline Step point_cmar_at(RamPtr ram) {
    return
        [ram](Rig&) { DMA1_Channel1->CMAR = reinterpret_cast<std::uintptr_t>(ram->words.data()); };
}

// The first halfwords of the RAM, as the firmware reads them.
inline Step halfwords(RamPtr ram, std::vector<std::uint32_t> expected) {
    return [ram, expected](Rig&) {
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(ram->halfword(i), expected[i]) << "halfword " << i;
    };
}

inline Step words(RamPtr ram, std::vector<std::uint32_t> expected) {
    return [ram, expected](Rig&) {
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(ram->words[i], expected[i]) << "word " << i;
    };
}

}  // namespace models
