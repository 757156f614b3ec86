// The ADC, DMA and analogue front-end models on their own, set up through the
// library with whatever an image might choose: the model follows the registers.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "board.h"
#include "clock.h"

using namespace std::chrono_literals;
using sim::AnalogFrontEnd;
using sim::AnalogInput;
using sim::Duration;

namespace {

// One regular sequence and where DMA puts it. The order of channels is the rank order. The tests
// keep transfers a multiple of channels.size(), so each rank falls on the same memory slots on
// every lap, and memory must hold that many half-words.
struct Sequence {
    u32 adc_prescaler;
    u8 sample_time;
    std::vector<u8> channels;
    std::uintptr_t memory;
    u32 transfers;
};

class AdcModel : public ::testing::Test {
protected:
    // The ADC prescalers divide PCLK2, so the clock tree has to be set up before any test computes
    // a conversion time.
    void SetUp() override { RCC_Configuration(); }

    // Brings the ADC from any stopped state to free-running conversion. DMA is armed before the
    // ADC starts so that the first result lands in slot 0. A caller that restarts a running ADC
    // switches it off first.
    void start(const Sequence& s) {
        RCC_ADCCLKConfig(s.adc_prescaler);
        RCC_AHBPeriphClockCmd(RCC_AHBPeriph_DMA1, ENABLE);
        RCC_APB2PeriphClockCmd(RCC_APB2Periph_ADC1, ENABLE);
        // Clears what an earlier start() left in the channel, so the new address and count are
        // taken up from the beginning.
        DMA_DeInit(DMA1_Channel1);
        DMA_InitTypeDef dma{0x4001244C,
                            s.memory,
                            DMA_DIR_PeripheralSRC,
                            s.transfers,
                            DMA_PeripheralInc_Disable,
                            DMA_MemoryInc_Enable,
                            DMA_PeripheralDataSize_HalfWord,
                            DMA_MemoryDataSize_HalfWord,
                            DMA_Mode_Circular,
                            DMA_Priority_Low,
                            DMA_M2M_Disable};
        DMA_Init(DMA1_Channel1, &dma);
        DMA_Cmd(DMA1_Channel1, ENABLE);
        // Scan and continuous mode are both enabled: one software start converts the whole list
        // and then repeats it without end, which the tests rely on when they only let time pass.
        ADC_InitTypeDef adc{ADC_Mode_Independent,
                            ENABLE,
                            ENABLE,
                            ADC_ExternalTrigConv_None,
                            ADC_DataAlign_Right,
                            static_cast<u8>(s.channels.size())};
        ADC_Init(ADC1, &adc);
        // The library counts ranks from 1, while conversion_time() in the tests counts them from
        // 0.
        for (std::size_t r = 0; r < s.channels.size(); ++r)
            ADC_RegularChannelConfig(ADC1, s.channels[r], static_cast<u8>(r + 1), s.sample_time);
        // Channels 16 and 17 are internal and need this switch; it is set even when a sequence has
        // neither.
        ADC_TempSensorVrefintCmd(ENABLE);
        ADC_DMACmd(ADC1, ENABLE);
        // The ADC must be on before calibration, otherwise the model raises a fault. Both
        // calibration loops end because polling the flag moves simulated time forward.
        ADC_Cmd(ADC1, ENABLE);
        ADC_ResetCalibration(ADC1);
        while (ADC_GetResetCalibrationStatus(ADC1) != RESET) {
        }
        ADC_StartCalibration(ADC1);
        while (ADC_GetCalibrationStatus(ADC1) != RESET) {
        }
        ADC_SoftwareStartConvCmd(ADC1, ENABLE);
    }
    void wait(Duration d) { board.advance_to(board.now() + d); }

    sim::Board board;
};

const std::vector<u8> kCharger{2, 3, 4, 5, 8, 9, 16, 17};

}  // namespace

TEST_F(AdcModel, BenchArrangementEightTransfersIntoASixteenEntryArray) {
    // PCLK2 / 6 = 12 MHz: 68 clocks are 5.67 us.
    std::array<std::uint16_t, 16> memory;
    // The filler is above 4095, so no 12-bit result can be mistaken for an untouched entry.
    memory.fill(0xBEEF);
    const double volts[] = {0.1, 0.2, 0.4, 0.8, 1.6, 3.2};
    const AnalogInput pins[] = {AnalogInput::Temp0,    AnalogInput::Temp1,
                                AnalogInput::Current0, AnalogInput::Current1,
                                AnalogInput::Voltage0, AnalogInput::Voltage1};
    for (int i = 0; i < 6; ++i) board.analog().set_voltage(pins[i], volts[i]);
    start({RCC_PCLK2_Div6, ADC_SampleTime_55Cycles5, kCharger,
           reinterpret_cast<std::uintptr_t>(memory.data()), 8});
    // A Duration unit is one 72 MHz clock, so 68 ADC clocks at a prescaler of 6 are 408 units.
    EXPECT_EQ(board.adc().conversion_time(0), Duration{68 * 6});
    wait(1ms);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(memory[i], AnalogFrontEnd::code(volts[i])) << i;
    EXPECT_EQ(memory[6], AnalogFrontEnd::code(1.40));
    EXPECT_EQ(memory[7], AnalogFrontEnd::code(1.20));
    for (int i = 8; i < 16; ++i)
        EXPECT_EQ(memory[i], 0xBEEF) << i << " lies beyond the 8 transfers";
    // The transfer count runs down with every conversion and reloads.
    for (int step = 0; step < 20; ++step) {
        const std::uint32_t left = DMA1_Channel1->CNDTR;
        // The count runs from 8 down to 1 and is never read as 0, because the circular reload
        // comes with the last transfer.
        EXPECT_EQ(left, 8 - board.adc().conversions() % 8);
        // 100 units are about a quarter of a conversion, so successive reads fall both within one
        // conversion and across its end.
        wait(Duration{100});
    }
}

TEST_F(AdcModel, SampleTimesAndTheAdcClockSetTheConversionTime) {
    struct Case {
        u32 prescaler;
        u8 sample_time;
        std::int64_t clocks;
        std::int64_t units_per_clock;
    };
    // The clocks are the sample time plus 12.5 for the conversion itself: 1.5 gives 14, 55.5 gives
    // 68 and 239.5 gives 252.
    const Case cases[] = {
        {RCC_PCLK2_Div8, ADC_SampleTime_1Cycles5, 14, 8},
        {RCC_PCLK2_Div8, ADC_SampleTime_55Cycles5, 68, 8},
        {RCC_PCLK2_Div6, ADC_SampleTime_239Cycles5, 252, 6},
    };
    std::array<std::uint16_t, 8> memory{};
    for (const auto& c : cases) {
        // From the second case on the ADC is still converting with the previous settings, so it is
        // stopped before start() sets it up again.
        ADC_Cmd(ADC1, DISABLE);
        start({c.prescaler,
               c.sample_time,
               {4, 17},
               reinterpret_cast<std::uintptr_t>(memory.data()),
               8});
        EXPECT_EQ(board.adc().conversion_time(1), Duration{c.clocks * c.units_per_clock})
            << c.clocks;
        EXPECT_EQ(board.adc().scan_time(), Duration{2 * c.clocks * c.units_per_clock}) << c.clocks;
        // Exactly one scan's worth of time gives exactly one scan of results.
        const std::uint64_t before = board.adc().conversions();
        // A window of whole scans holds the same number of conversions wherever in a scan it
        // begins: 1000 scans of 2 channels give 2000.
        wait(board.adc().scan_time() * 1000);
        EXPECT_EQ(board.adc().conversions() - before, 2000u);
    }
}

TEST_F(AdcModel, APollOfTheCalibrationFlagMovesTimeToItsEnd) {
    RCC_ADCCLKConfig(RCC_PCLK2_Div8);
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_ADC1, ENABLE);
    ADC_Cmd(ADC1, ENABLE);
    ADC_ResetCalibration(ADC1);
    const Duration reset_at = board.now();
    while (ADC_GetResetCalibrationStatus(ADC1) != RESET) {
    }
    // The factor 8 is the prescaler, turning ADC clocks into Duration units. Equality also means
    // that the polls add no time beyond the end of the calibration.
    EXPECT_EQ(board.now(), reset_at + Duration{8 * sim::Adc::kResetCalibrationClocks});
    ADC_StartCalibration(ADC1);
    const Duration cal_at = board.now();
    while (ADC_GetCalibrationStatus(ADC1) != RESET) {
    }
    EXPECT_EQ(board.now(), cal_at + Duration{8 * 83});  // 83 ADC clocks, 9.2 us
}

TEST_F(AdcModel, CalibratingAnAdcThatIsOffIsAFault) {
    // Only the peripheral clock is enabled; ADC_Cmd is left out on purpose. The fault is both
    // thrown and kept on the board.
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_ADC1, ENABLE);
    EXPECT_THROW(ADC_StartCalibration(ADC1), sim::FirmwareFault);
    EXPECT_NE(board.fault()->find("calibration started while the ADC is off"), std::string::npos);
}

TEST_F(AdcModel, SamplesTakenBeforeAChangeKeepTheOldValue) {
    // 528 entries are 66 scans of 8 ranks. At 4352 units a scan, one lap takes about 4 ms, so the
    // first 5 ms fill the whole ring.
    std::array<std::uint16_t, 528> ring{};
    board.analog().set_voltage(AnalogInput::Voltage0, 1.0);
    start({RCC_PCLK2_Div8, ADC_SampleTime_55Cycles5, kCharger,
           reinterpret_cast<std::uintptr_t>(ring.data()), 528});
    // The ring goes round with nothing changing, and then on for a while with
    // nobody looking at it.
    wait(5ms);
    wait(2ms);
    const std::uint64_t at_change = board.adc().conversions();
    board.analog().set_voltage(AnalogInput::Voltage0, 2.0);
    // 1 ms is about 16 scans, well under a lap, so no new sample is overwritten before it is
    // counted.
    wait(1ms);
    const std::uint64_t now = board.adc().conversions();
    std::uint64_t after = 0;  // conversions of rank 4 that completed after the change
    // Conversions are numbered from 0, so n % 8 is the rank index and 4 is Voltage0.
    for (std::uint64_t n = at_change; n < now; ++n) after += n % 8 == 4;
    int new_value = 0, old_value = 0;
    for (int j = 0; j < 66; ++j) {
        new_value += ring[4 + 8 * j] == AnalogFrontEnd::code(2.0);
        old_value += ring[4 + 8 * j] == AnalogFrontEnd::code(1.0);
    }
    EXPECT_EQ(static_cast<std::uint64_t>(new_value), after);
    // Every slot of the rank must hold one of the two values; a leftover zero or a mixed value
    // would break the sum.
    EXPECT_EQ(new_value + old_value, 66);
}

TEST_F(AdcModel, HoursOfSamplingLeaveTheRingAsTheLastScansMadeIt) {
    std::array<std::uint16_t, 528> ring{};
    // The step at 2 h lies inside the long wait that follows the first hour, so the final ring
    // must show only the later value.
    board.analog().set_source(AnalogInput::Current0, [](Duration t) { return t < 2h ? 1.0 : 1.5; });
    board.analog().set_voltage(AnalogInput::Current1, 1.0);
    board.analog().set_noise(AnalogInput::Current1, {0.005, 0, 0});
    start({RCC_PCLK2_Div8, ADC_SampleTime_55Cycles5, kCharger,
           reinterpret_cast<std::uintptr_t>(ring.data()), 528});
    wait(1h);
    EXPECT_EQ(ring[2], AnalogFrontEnd::code(1.0));
    const std::uint64_t before = board.adc().conversions();
    // The division rounds down to whole scans, about 119 million, which makes the expected count
    // exactly 8 per scan.
    const std::int64_t scans = 2 * 3600 * sim::kReferenceHz / board.adc().scan_time().count();
    wait(board.adc().scan_time() * scans);
    EXPECT_EQ(board.adc().conversions() - before, static_cast<std::uint64_t>(8 * scans));
    for (int j = 0; j < 66; ++j) {
        EXPECT_EQ(ring[2 + 8 * j], AnalogFrontEnd::code(1.5)) << j;
        EXPECT_EQ(ring[6 + 8 * j], AnalogFrontEnd::code(1.40)) << j;
    }
    // Each element holds the latest conversion that went to it, down to its own noise.
    const std::uint64_t total = board.adc().conversions();
    for (std::uint64_t slot = 3; slot < 528; slot += 8) {
        // Finds the newest conversion that went to this slot: the largest n below total with n %
        // 528 equal to slot. With total 1000 and slot 3, 996 % 528 is 468, so n is 999 - 468 =
        // 531, and its scan is 531 / 8 = 66.
        const std::uint64_t n = (total - 1) - ((total - 1 - slot) % 528);
        EXPECT_EQ(ring[slot], board.analog().sample(AnalogInput::Current1, 1.0, n, n / 8)) << slot;
    }
    EXPECT_EQ(DMA1_Channel1->CNDTR, 528 - board.adc().conversions() % 528);
}

TEST(AnalogFrontEnd, CodesAndNoiseAreDeterministic) {
    struct Case {
        double volts;
        std::uint16_t code;
    };
    // Each code is centred on its voltage: 3.3 V / 4096 steps, rounded, clamped.
    const Case cases[] = {{0.0, 0},     {-0.2, 0},      {0.0004, 0}, {0.0005, 1},
                          {1.65, 2048}, {3.2996, 4095}, {3.3, 4095}, {5.0, 4095}};
    for (const auto& c : cases) EXPECT_EQ(AnalogFrontEnd::code(c.volts), c.code) << c.volts;

    AnalogFrontEnd a, b, other;
    // The noise has a sigma of 0.01 V and a full-scale spike once in 100 samples. a and b share
    // the default seed and must agree sample by sample; other differs only in its seed.
    for (auto* fe : {&a, &b, &other}) fe->set_noise(AnalogInput::Current0, {0.01, 100, 0});
    other.set_seed(99);
    int differ = 0, spikes = 0;
    double sum = 0, sum2 = 0;
    const int n = 20000;
    for (int k = 0; k < n; ++k) {
        const auto sa = a.sample(AnalogInput::Current0, 1.65, static_cast<std::uint64_t>(k),
                                 static_cast<std::uint64_t>(k));
        ASSERT_EQ(sa, b.sample(AnalogInput::Current0, 1.65, static_cast<std::uint64_t>(k),
                               static_cast<std::uint64_t>(k)));
        differ += sa != other.sample(AnalogInput::Current0, 1.65, static_cast<std::uint64_t>(k),
                                     static_cast<std::uint64_t>(k));
        // 4095 lies some 165 sigma above 2048, so noise alone cannot reach it. Spikes are left out
        // of the sums, which they would swamp.
        if (sa == 4095) {
            ++spikes;
            continue;
        }
        sum += sa - 2048.0;
        sum2 += (sa - 2048.0) * (sa - 2048.0);
    }
    // The count is exact: 200 spikes in 20000 samples.
    EXPECT_EQ(spikes, n / 100);
    EXPECT_GT(differ, n / 2);
    const int m = n - spikes;
    const double sigma_codes = 0.01 / 3.3 * 4096;  // 12.4 codes
    // The standard error of the mean is about 0.09 codes, so 0.5 leaves ample room.
    EXPECT_NEAR(sum / m, 0.0, 0.5);
    EXPECT_NEAR(std::sqrt(sum2 / m), sigma_codes, 0.05 * sigma_codes);
}
