// The trimmed mean over the sample ring: one largest and one smallest of the 66
// samples of a position go, the other 64 are averaged by a shift.
#include <gtest/gtest.h>

#include <functional>

#include "ADC.h"
#include "board.h"

namespace {

constexpr int kScans = ADC_Converted_len;

class TrimmedMean : public ::testing::Test {
protected:
    // Fills every position with the samples sample(position, scan) gives.
    void fill(const std::function<INT16U(int, int)>& sample) {
        for (int j = 0; j < kScans; ++j)
            for (int i = 0; i < 8; ++i) ADC_Raw_Value[i + 8 * j] = sample(i, j);
    }
    sim::Board board;
};

}  // namespace

TEST_F(TrimmedMean, SampleSetsOfOnePosition) {
    struct Case {
        const char* name;
        std::function<INT16U(int scan)> sample;
        INT16U expected;
    };
    const Case cases[] = {
        {"all equal", [](int) { return INT16U{1234}; }, 1234},
        {"all zero", [](int) { return INT16U{0}; }, 0},
        {"all full scale", [](int) { return INT16U{4095}; }, 4095},
        {"one spike", [](int j) { return INT16U(j == 17 ? 4095 : 1500); }, 1500},
        {"one drop-out", [](int j) { return INT16U(j == 40 ? 0 : 1500); }, 1500},
        {"a spike and a drop-out", [](int j) { return INT16U(j == 3 ? 4095 : j == 60 ? 0 : 1500); }, 1500},
        // One spike and one 1500 go: (63 * 1500 + 4095) / 64 = 1540.5.
        {"two spikes", [](int j) { return INT16U(j == 5 || j == 6 ? 4095 : 1500); }, 1540},
        // One of each value goes: 100.5 truncates.
        {"33 and 33", [](int j) { return INT16U(j % 2 == 0 ? 100 : 101); }, 100},
    };
    for (const auto& c : cases) {
        for (int position = 0; position < 8; ++position) {
            // The other positions hold something else, so a mixed-up index shows.
            fill([&](int i, int j) { return i == position ? c.sample(j) : INT16U(3000 + i); });
            ADC_Covert_Value();
            EXPECT_EQ(ADC_ConvertedValue[position], c.expected) << c.name << ", position " << position;
        }
    }
}

TEST_F(TrimmedMean, EachPositionReadsItsOwnElements) {
    // Element i + 8 j belongs to position i.
    for (int k = 0; k < ADC_Converted_len * 8; ++k) ADC_Raw_Value[k] = INT16U(100 * (k % 8) + 50);
    ADC_Covert_Value();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ADC_ConvertedValue[i], 100 * i + 50) << i;

    // Two spikes show through (one survives the trim) only if both are read: the
    // first two elements of position 0 and the last two of position 7.
    struct Case {
        int position;
        int first_element, second_element;
    };
    const Case cases[] = {{0, 0, 8}, {7, 519, 527}, {3, 3, 523}};
    for (const auto& c : cases) {
        for (int k = 0; k < ADC_Converted_len * 8; ++k) ADC_Raw_Value[k] = 1000;
        ADC_Raw_Value[c.first_element] = 4095;
        ADC_Raw_Value[c.second_element] = 4095;
        ADC_Covert_Value();
        for (int i = 0; i < 8; ++i) {
            const INT16U expected = i == c.position ? INT16U((63 * 1000 + 4095) / 64) : INT16U(1000);
            EXPECT_EQ(ADC_ConvertedValue[i], expected) << "elements " << c.first_element << "/"
                                                       << c.second_element << ", position " << i;
        }
    }
}

TEST_F(TrimmedMean, EveryRunStartsAfresh) {
    // Extremes and the sum do not carry from one position or one run to the next.
    fill([](int i, int j) { return INT16U(i == 0 ? (j == 0 ? 4095 : 2000) : 10); });
    ADC_Covert_Value();
    EXPECT_EQ(ADC_ConvertedValue[0], 2000);
    EXPECT_EQ(ADC_ConvertedValue[1], 10);
    fill([](int, int) { return INT16U{7}; });
    ADC_Covert_Value();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ADC_ConvertedValue[i], 7) << i;
}
