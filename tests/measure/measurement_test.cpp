// The image on the virtual board: voltages at the pins and the chip's own sensors
// become status[], Temperature and Vref at the once-a-second refresh.
#include <gtest/gtest.h>

#include <algorithm>

#include "ADC.h"
#include "board.h"
#include "charge.h"

using namespace std::chrono_literals;
using sim::AnalogInput;
using sim::Duration;

namespace {

struct Reading {
    AnalogInput input;
    double volts;
    std::uint16_t code;  // what the converter makes of the voltage
    const char* destination;
    INT16U (*read)();
    INT16U expected;  // the arithmetic on that code
};

// 3.3 V over 4096 codes; then v * 3300 / 4096 mV, the zero offsets, the temperature formula.
const Reading kReadings[] = {
    {AnalogInput::Temp0, 0.500, 621, "status[2]", [] { return status[2]; }, 500},
    {AnalogInput::Temp1, 2.000, 2482, "status[22]", [] { return status[22]; }, 1999},
    // 1763 mV at the pin, 65 mV over CURRENT_ZERO_1: 98 mA.
    {AnalogInput::Current0, 1.764, 2189, "status[1]", [] { return status[1]; }, 98},
    // 1670 mV, 1 mV under CURRENT_ZERO_2: -1 mA in the unsigned slot.
    {AnalogInput::Current1, 1.671, 2074, "status[21]", [] { return status[21]; }, INT16U(-1)},
    // 1261 mV less VOLTAGE_ZERO_1.
    {AnalogInput::Voltage0, 1.262, 1566, "status[0]", [] { return status[0]; }, 1249},
    {AnalogInput::Voltage1, 0.980, 1216, "status[20]", [] { return status[20]; }, 979},
    {AnalogInput::ChipTemp, 1.40, 1738, "Temperature", [] { return Temperature; }, 295},
    {AnalogInput::Vrefint, 1.20, 1489, "Vref", [] { return Vref; }, 1199},
};

class MeasurementOnTheBoard : public ::testing::Test {
protected:
    void SetUp() override {
        board.run_for(1500ms);  // start-up and the first refreshes
        ASSERT_FALSE(board.fault()) << *board.fault();
    }
    sim::Board board;
};

}  // namespace

TEST_F(MeasurementOnTheBoard, TheChipsOwnSensorsReadFromStartUp) {
    EXPECT_EQ(Temperature, 295);  // 1.40 V from the sensor: 29.5 degrees
    EXPECT_EQ(Vref, 1199);        // 1.20 V
    // The empty bays' sense circuits: the temperature sensor at 25 C gives half
    // of 3.3 V, the current sense sits at its zero point.
    EXPECT_EQ(status[2], 1650);
    EXPECT_EQ(static_cast<INT16S>(status[1]), 0);
}

TEST_F(MeasurementOnTheBoard, PinVoltagesReachTheTablesAtTheNextRefresh) {
    // A first change shows when a refresh happens: 1.0 V is 1241 codes, 999 mV at
    // the pin, 987 mV after the offset.
    board.analog().set_voltage(AnalogInput::Voltage0, 1.0);
    ASSERT_TRUE(board.run_until([] { return status[0] == 987; }, 1100ms));
    const Duration refreshed = board.now();

    for (const auto& r : kReadings) {
        ASSERT_EQ(sim::AnalogFrontEnd::code(r.volts), r.code) << r.destination;
        board.analog().set_voltage(r.input, r.volts);
    }
    // The tables hold their values until the next refresh, a second on.
    board.run_for(900ms);
    EXPECT_EQ(status[0], 987);
    EXPECT_EQ(Vref, 1199);
    ASSERT_TRUE(board.run_until([] { return status[0] == 1249; }, 300ms));
    EXPECT_NEAR(sim::seconds(board.now() - refreshed), 1.0, 0.05);
    for (const auto& r : kReadings) EXPECT_EQ(r.read(), r.expected) << r.destination;
    // And they stay while the inputs do.
    board.run_for(3s);
    for (const auto& r : kReadings) EXPECT_EQ(r.read(), r.expected) << r.destination;
}

TEST_F(MeasurementOnTheBoard, NoiseSpikesAndDropOutsAreFilteredOut) {
    auto& analog = board.analog();
    analog.set_voltage(AnalogInput::Current0, 1.764);
    analog.set_voltage(AnalogInput::Voltage0, 1.262);
    analog.set_voltage(AnalogInput::ChipTemp, 1.40);
    // One full-scale spike, or one drop-out to 0, in every 66 scans, on top of
    // 2 mV of gaussian noise: exactly one glitch in every window the filter sees.
    analog.set_noise(AnalogInput::Current0, {0.002, 66, 0});
    analog.set_noise(AnalogInput::Voltage0, {0.002, 0, 66});
    analog.set_noise(AnalogInput::ChipTemp, {0.002, 66, 0});
    for (int refresh = 0; refresh < 5; ++refresh) {
        board.run_for(1s);
        ASSERT_FALSE(board.fault()) << *board.fault();
        // The glitches are really in the ring.
        int spikes = 0, dropouts = 0;
        for (int j = 0; j < ADC_Converted_len; ++j) {
            spikes += ADC_Raw_Value[2 + 8 * j] == 4095;
            dropouts += ADC_Raw_Value[4 + 8 * j] == 0;
        }
        EXPECT_EQ(spikes, 1);
        EXPECT_EQ(dropouts, 1);
        // An unfiltered spike would add some 23 mV (35 mA), a drop-out take 20 mV.
        EXPECT_NEAR(static_cast<INT16S>(status[1]), 98, 3) << refresh;
        EXPECT_NEAR(status[0], 1249, 3) << refresh;
        EXPECT_NEAR(Temperature, 295, 6) << refresh;
    }
}

TEST_F(MeasurementOnTheBoard, TheRingIsFilledAsTheRegistersSay) {
    // PCLK2 / 8 = 9 MHz; 55.5 + 12.5 clocks per conversion.
    const auto& adc = board.adc();
    ASSERT_TRUE(adc.converting());
    EXPECT_EQ(adc.sequence_length(), 8);
    for (int rank = 0; rank < 8; ++rank)
        EXPECT_EQ(adc.conversion_time(rank), Duration{68 * 8}) << rank;
    EXPECT_NEAR(sim::seconds(adc.conversion_time(0)), 7.56e-6, 0.01e-6);
    EXPECT_NEAR(sim::seconds(adc.scan_time()), 60.4e-6, 0.1e-6);
    EXPECT_TRUE(board.dma1().circular());
    EXPECT_EQ(board.dma1().length(), 528u);
    EXPECT_EQ(board.dma1().memory_address(), reinterpret_cast<std::uintptr_t>(ADC_Raw_Value));
    // Once the ring has gone round, every scan sits in its place.
    board.analog().set_voltage(AnalogInput::Voltage1, 2.5);
    board.run_for(10ms);
    for (int j = 0; j < ADC_Converted_len; ++j) {
        EXPECT_EQ(ADC_Raw_Value[5 + 8 * j], sim::AnalogFrontEnd::code(2.5)) << j;
        EXPECT_EQ(ADC_Raw_Value[6 + 8 * j], 1738) << j;
        EXPECT_EQ(ADC_Raw_Value[7 + 8 * j], 1489) << j;
        EXPECT_EQ(ADC_Raw_Value[0 + 8 * j], sim::AnalogFrontEnd::code(1.65))
            << j;  // bay 0's sensor at 25 C
    }
}
