// The LED pass: mode bytes to pin levels, as a logic analyser on the four pins sees it.
#include <gtest/gtest.h>

#include "GPIO.h"
#include "Logic.h"
#include "board.h"
#include "netlist.h"

using sim::Level;
using sim::PinId;
using sim::Port;

namespace {

// Red and green element of each bay; both light at a low level.
const PinId kRed[2] = {sim::netlist::kBays[0].red_led, sim::netlist::kBays[1].red_led};
const PinId kGreen[2] = {sim::netlist::kBays[0].green_led, sim::netlist::kBays[1].green_led};

class LedPassTest : public ::testing::Test {
protected:
    void SetUp() override { InitGpio(); }
    void set_modes(INT8U bay0, INT8U bay1) {
        Led0ChargeStat = bay0;
        Led1ChargeStat = bay1;
    }
    bool lit(PinId pin) const { return board.level(pin) == Level::Low; }
    sim::Board board;
};

}  // namespace

TEST_F(LedPassTest, SteadyModesAndInvalidModes) {
    struct Case {
        INT8U mode;
        bool red, green;
    };
    const Case cases[] = {
        {AllOff, false, false}, {RedOn, true, false}, {GreenOn, false, true},
        {OrangeOn, true, true}, {6, false, false},    {255, false, false},
    };
    for (int bay = 0; bay < 2; ++bay) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "bay " << bay << " mode " << int(c.mode));
            // Start from the opposite picture so that every element has to be rewritten.
            set_modes(OrangeOn, OrangeOn);
            LedPass();
            set_modes(bay == 0 ? c.mode : OrangeOn, bay == 1 ? c.mode : OrangeOn);
            LedPass();
            EXPECT_EQ(lit(kRed[bay]), c.red);
            EXPECT_EQ(lit(kGreen[bay]), c.green);
            // The other bay keeps its own mode.
            EXPECT_TRUE(lit(kRed[1 - bay]));
            EXPECT_TRUE(lit(kGreen[1 - bay]));
        }
    }
}

TEST_F(LedPassTest, FlashTogglesOnEveryPassFromWhateverLevelItHad) {
    struct Case {
        INT8U before;  // mode of the pass before the flashing starts
        INT8U flash;
        bool red_flashes;
        bool first_lit;  // the element after the first flashing pass
    };
    const Case cases[] = {
        {RedOn, RedFlash10HZ, true, false},
        {AllOff, RedFlash10HZ, true, true},
        {GreenOn, GreenFlash10HZ, false, false},
        {AllOff, GreenFlash10HZ, false, true},
    };
    for (int bay = 0; bay < 2; ++bay) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "bay " << bay << " before " << int(c.before)
                                            << " flash " << int(c.flash));
            const PinId flashing = c.red_flashes ? kRed[bay] : kGreen[bay];
            const PinId other = c.red_flashes ? kGreen[bay] : kRed[bay];
            set_modes(c.before, c.before);
            LedPass();
            set_modes(c.flash, c.flash);
            bool expected = c.first_lit;
            for (int pass = 0; pass < 4; ++pass) {
                LedPass();
                EXPECT_EQ(lit(flashing), expected) << "pass " << pass;
                EXPECT_FALSE(lit(other));
                expected = !expected;
            }
        }
    }
}

TEST_F(LedPassTest, SwitchingFromFlashToSteadyLightsAtTheNextPassWhateverThePhase) {
    for (int phase = 0; phase < 2; ++phase) {
        set_modes(RedFlash10HZ, RedFlash10HZ);
        for (int pass = 0; pass <= phase; ++pass) LedPass();
        set_modes(RedOn, RedOn);
        LedPass();
        EXPECT_TRUE(lit(kRed[0])) << phase;
        EXPECT_TRUE(lit(kRed[1])) << phase;
    }
}

TEST_F(LedPassTest, BothBaysOrangeDriveAllFourPinsLow) {
    set_modes(OrangeOn, OrangeOn);
    LedPass();
    for (const PinId pin : {kRed[0], kGreen[0], kRed[1], kGreen[1]})
        EXPECT_EQ(board.level(pin), Level::Low) << pin.name();
}
