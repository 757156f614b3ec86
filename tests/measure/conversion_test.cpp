// Filtered values to engineering units: pin millivolts, bay currents and voltages
// with the zero offsets InitADC sets, the chip temperature and Vref.
#include <gtest/gtest.h>

#include "ADC.h"
#include "board.h"
#include "charge.h"

namespace {

class Conversion : public ::testing::Test {
protected:
    void SetUp() override { InitADC(); }
    // Gives one position a filtered value of v, by filling all its samples with it,
    // and refreshes the measurements.
    void measure(int position, INT16U v) {
        for (int j = 0; j < ADC_Converted_len; ++j)
            for (int i = 0; i < 8; ++i) ADC_Raw_Value[i + 8 * j] = i == position ? v : INT16U{0};
        GetChargeMeasure();
    }
    sim::Board board;
};

}  // namespace

TEST_F(Conversion, FilteredValuesToPinMillivolts) {
    // v * 3300 / 4096, truncated; the two temperature-sensor inputs and Vref are the
    // plain pin voltage.
    struct Case {
        INT16U v, mv;
    };
    const Case cases[] = {{4095, 3299}, {2108, 1698}, {2, 1}, {1, 0}, {0, 0}, {2048, 1650}};
    for (const auto& c : cases) {
        measure(0, c.v);
        EXPECT_EQ(status[2], c.mv) << "bay 0 sensor, v " << c.v;
        measure(1, c.v);
        EXPECT_EQ(status[22], c.mv) << "bay 1 sensor, v " << c.v;
        measure(7, c.v);
        EXPECT_EQ(Vref, c.mv) << "Vref, v " << c.v;
        measure(5, c.v);
        EXPECT_EQ(status[20], c.mv) << "bay 1 voltage, v " << c.v;
    }
}

TEST_F(Conversion, BayCurrentsFromPinMillivolts) {
    struct Case {
        int bay;
        INT16U pin_mv;
        INT16S ma;
    };
    const Case cases[] = {
        {0, 1698, 0},    {0, 1699, 1},  {0, 1764, 100},  {0, 1632, -100},
        {0, 1100, -906},  // -598 * 100 / 66 = -906.06: toward zero, not -907
        {0, 1697, -1},   {0, 0, -2572}, {0, 3299, 2425}, {1, 1698, 40},
        {1, 1671, 0},    {1, 1670, -1}, {1, 1737, 100},
    };
    for (const auto& c : cases) {
        const INT16S ma = c.bay == 0 ? Zero_current_bat1(c.pin_mv) : Zero_current_bat2(c.pin_mv);
        EXPECT_EQ(ma, c.ma) << "bay " << c.bay << ", " << c.pin_mv << " mV";
    }
    // In the status table the signed value sits in the unsigned slot.
    measure(2, 1366);  // 1100 mV at the pin
    EXPECT_EQ(static_cast<INT16S>(status[1]), -906);
    measure(3, 2108);  // 1698 mV
    EXPECT_EQ(static_cast<INT16S>(status[21]), 40);
}

TEST_F(Conversion, BayVoltagesFromPinMillivolts) {
    struct Case {
        int bay;
        INT16U pin_mv, mv;
    };
    const Case cases[] = {
        // Below bay 0's offset the voltage reads 0.
        {0, 112, 100},   {0, 12, 0},    {0, 11, 0}, {0, 5, 0},       {0, 0, 0},
        {0, 3299, 3287}, {1, 980, 980}, {1, 0, 0},  {1, 3299, 3299},
    };
    for (const auto& c : cases) {
        const INT16U mv = c.bay == 0 ? Zero_voltage_bat1(c.pin_mv) : Zero_voltage_bat2(c.pin_mv);
        EXPECT_EQ(mv, c.mv) << "bay " << c.bay << ", " << c.pin_mv << " mV";
    }
    measure(4, 140);  // 112 mV at the pin
    EXPECT_EQ(status[0], 100);
}

TEST_F(Conversion, ChipTemperatureInTenthsOfADegree) {
    struct Case {
        INT16U v, tenths;
    };
    const Case cases[] = {
        {1800, 180}, {1850, 87},
        {1647, 463}, {1738, 295},  // 1.40 V, the sensor's usual reading at room temperature
        {0, 3514},                 // the hottest the formula can say
        {1890, 13},  {1897, 0},    // 0.095 degrees
        {1898, 0},                 // just below 0 degrees: held at 0, not wrapped
        {2200, 0},   {4095, 0},
    };
    for (const auto& c : cases) {
        measure(6, c.v);
        EXPECT_EQ(Temperature, c.tenths) << "v " << c.v;
    }
}

// The image computes the temperature as one integer fraction; every 12-bit value
// gives the tenths that the double-precision steps of the formula truncate to.
TEST_F(Conversion, ChipTemperatureIsTheDoublePrecisionFormulaForEveryValue) {
    for (INT16U v = 0; v < 4096; ++v) {
        const double g = ((1.42 - v * 3.3 / 4096) * 1000 / 4.35 + 25) * 10;
        measure(6, v);
        ASSERT_EQ(Temperature, g < 0 ? 0 : static_cast<INT16U>(g)) << "v " << v;
    }
}
