// Finding a cell and measuring its resistance, as the standard-charge screen
// drives them: the log, the probe and load duties on the charge outputs, and
// how long the tests hold the main loop.
#include <cstdio>

#include "charge_rig.h"

using namespace charge_test;

namespace {

// Charge-output duty changes of a bay from `after` on.
std::vector<sim::DutyEvent> duty_changes(const sim::Board& board, int bay, Duration after) {
    std::vector<sim::DutyEvent> out;
    for (const auto& e : board.tim2().duty_history(bay + 1))
        if (e.time > after) out.push_back(e);
    return out;
}

const char* const kInserted[2] = {kLines[0].inserted, kLines[1].inserted};
const char* const kRechargeable[2] = {kLines[0].rechargeable, kLines[1].rechargeable};
const char* const kRefused[2] = {kLines[0].refused, kLines[1].refused};
const char* const kTakenOff[2] = {kLines[0].taken_off, kLines[1].taken_off};

std::string resistance_line(int bay, int mOhm) {
    char text[64];
    std::snprintf(text, sizeof text, " Bat%d_Resistance      %4d omh \r\n", bay, mOhm);
    return text;
}

}  // namespace

TEST(Probing, TenPassesWithoutATestThenInsertionThenTheResistanceTest) {
    ChargeRig rig;
    rig.board.bay(0).insert(cell(0.3));
    const Duration start = rig.board.now();
    rig.charge_passes(10);
    EXPECT_EQ(rig.log(), "");
    EXPECT_TRUE(duty_changes(rig.board, 0, start).empty()) << "no probe in the first ten passes";

    rig.charge_pass();  // the eleventh: probe duty 400 for 10 ms, then off
    EXPECT_EQ(rig.log(), kInserted[0]);
    const auto probe = duty_changes(rig.board, 0, start);
    ASSERT_EQ(probe.size(), 2u);
    EXPECT_EQ(probe[0].compare, 400u);
    EXPECT_EQ(probe[1].compare, 0u);
    EXPECT_NEAR(sim::seconds(probe[1].time - probe[0].time), 0.010, 0.0006);

    // The twelfth: 100 ms of load, then eight passes of 50 ms loaded and 5 ms
    // unloaded, all at the load duty 500.
    const Duration twelfth = rig.board.now() + 45ms;
    rig.charge_pass();
    const auto load = duty_changes(rig.board, 0, twelfth);
    ASSERT_EQ(load.size(), 16u);
    for (std::size_t i = 0; i < load.size(); ++i)
        EXPECT_EQ(load[i].compare, i % 2 == 0 ? 500u : 0u) << i;
    const double held = sim::seconds(load.back().time - load.front().time);
    EXPECT_NEAR(held, 0.100 + 8 * 0.050 + 7 * 0.005, 0.004);
    EXPECT_EQ(rig.log(), std::string(kInserted[0]) + resistance_line(0, 59) + kRechargeable[0]);
    // The next pass charges: its demand is on the output from the next PWM period.
    rig.charge_pass();
    rig.board.run_for(1ms);
    EXPECT_GT(rig.charge_duty(0), 0u);
}

// What the resistance test reports: the average of eight readings of the voltage
// the load adds, over the load current; integer millivolts and milliamps make the
// result truncate by a milliohm or two, never more.
TEST(Probing, ModelCellsResistanceIsMeasuredWithinQuantisation) {
    struct Case {
        double ohm;
        bool accepted;
    };
    const Case cases[2] = {{0.060, true}, {0.150, false}};
    ChargeRig rig;
    for (int bay = 0; bay < 2; ++bay) rig.board.bay(bay).insert(cell(0.3, cases[bay].ohm));
    rig.charge_passes(12);
    for (int bay = 0; bay < 2; ++bay) {
        SCOPED_TRACE(bay);
        const int measured = status[bay == 0 ? 6 : 26];
        const int truth = static_cast<int>(std::lround(cases[bay].ohm * 1000));
        EXPECT_LE(measured, truth);
        EXPECT_GE(measured, truth - 2);
        EXPECT_EQ(rig.logged(kRechargeable[bay]), cases[bay].accepted);
        EXPECT_EQ(rig.logged(resistance_line(bay, measured)), cases[bay].accepted);
    }
    // The refused cell: its message once, however long it stays.
    rig.charge_passes(30);
    EXPECT_EQ(rig.count(kRefused[1]), 1);
    EXPECT_EQ(rig.charge_duty(1), 0u);
    rig.board.bay(1).remove();
    EXPECT_TRUE(rig.until_logged(kTakenOff[1], 11));
    EXPECT_EQ(rig.count(kTakenOff[1]), 1);
    // Out and back in: found again, tested again, refused again.
    rig.board.bay(1).insert(cell(0.3, 0.150));
    rig.charge_passes(13);
    EXPECT_EQ(rig.count(kInserted[1]), 2);
    EXPECT_EQ(rig.count(kRefused[1]), 2);
}

// The pins are set to exact readings: a cell is present below 1850 mV under the
// probe, and accepted below 100 mOhm.
struct PresenceCase {
    int bay, mV;
    bool present;
};
void PrintTo(const PresenceCase& c, std::ostream* os) {
    *os << "bay " << c.bay << ", " << c.mV << " mV";
}
class PresenceThreshold : public ::testing::TestWithParam<PresenceCase> {};

TEST_P(PresenceThreshold, IsStrict) {
    const PresenceCase c = GetParam();
    ChargeRig rig;
    rig.show(c.bay, c.mV, 0);
    rig.charge_passes(10);
    EXPECT_EQ(rig.log(), "");
    rig.charge_pass();
    EXPECT_EQ(rig.log(), c.present ? kInserted[c.bay] : "");
    EXPECT_EQ(para[c.bay == 0 ? 33 : 133], c.present ? 1 : 0);
    EXPECT_EQ(rig.charge_duty(c.bay), 0u);  // the probe is off again
}

INSTANTIATE_TEST_SUITE_P(
    Readings, PresenceThreshold,
    ::testing::Values(PresenceCase{0, 1849, true}, PresenceCase{0, 1850, false},
                      PresenceCase{1, 1849, true}, PresenceCase{1, 1850, false},
                      PresenceCase{0, 900, true}, PresenceCase{1, 3000, false}),
    [](const auto& test) {
        return "Bay" + std::to_string(test.param.bay) + "At" + std::to_string(test.param.mV) + "mV";
    });

struct ResistanceCase {
    int bay;
    int rise_mV, load_mA;  // the load current and the voltage it adds
    int reported;          // mOhm
    bool accepted;
};
void PrintTo(const ResistanceCase& c, std::ostream* os) {
    *os << "bay " << c.bay << ", " << c.rise_mV << " mV over " << c.load_mA << " mA";
}
class AcceptanceLimit : public ::testing::TestWithParam<ResistanceCase> {};

TEST_P(AcceptanceLimit, IsStrictAndTheResultIsLoggedRightAligned) {
    const ResistanceCase c = GetParam();
    ChargeRig rig;
    rig.fake_cell(c.bay, 1300, 1300 + c.rise_mV, c.load_mA);
    rig.charge_passes(12);
    EXPECT_EQ(status[c.bay == 0 ? 6 : 26], c.reported);
    const std::string expected =
        std::string(kInserted[c.bay]) +
        (c.accepted ? resistance_line(c.bay, c.reported) + kRechargeable[c.bay] : "");
    EXPECT_EQ(rig.log(), expected);
    EXPECT_EQ(para[c.bay == 0 ? 38 : 156], c.accepted ? 1 : 0);
    rig.charge_pass();
    if (!c.accepted) {
        EXPECT_EQ(rig.lines().back().text, kRefused[c.bay]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Readings, AcceptanceLimit,
    ::testing::Values(
        ResistanceCase{0, 99, 1000, 99, true}, ResistanceCase{0, 100, 1000, 100, false},
        ResistanceCase{1, 99, 1000, 99, true}, ResistanceCase{1, 100, 1000, 100, false},
        // 7 mV over 90 mA is 77.8 mOhm: truncated in every pass.
        ResistanceCase{0, 7, 90, 77, true},
        // A load current that does not read positive measures nothing:
        // the cell is refused, its result unmeasurable (an open sense
        // input read 0 mOhm and its cell was charged at the duty limit).
        ResistanceCase{0, 50, 0, 65535, false}, ResistanceCase{1, 50, -200, 65535, false},
        // Eight passes of 9000 sum past 16 bits (they wrapped to 808).
        ResistanceCase{1, 90, 10, 9000, false},
        // An 8.2 Ohm cell: 8 x 8200 wrapped to 8 mOhm and the cell
        // was charged.
        ResistanceCase{0, 533, 65, 8200, false},
        // An average past 16 bits reads as the largest value.
        ResistanceCase{0, 500, 1, 65535, false},
        // So does a voltage that falls under the load.
        ResistanceCase{0, -5, 500, 65535, false}),
    [](const auto& test) {
        const auto number = [](int n) {
            return (n < 0 ? "Minus" : "") + std::to_string(std::abs(n));
        };
        return "Bay" + std::to_string(test.param.bay) + "Rise" + number(test.param.rise_mV) +
               "mVAt" + number(test.param.load_mA) + "mA";
    });

TEST(Probing, ResistanceTestWithoutAFoundCellDoesNothing) {
    ChargeRig rig;
    rig.board.bay(0).insert(cell(0.3));
    const Duration before = rig.board.now();
    EXPECT_EQ(Bat0_Recharge_Test(), 0);
    EXPECT_EQ(Bat1_Recharge_Test(), 0);
    EXPECT_EQ(rig.board.now(), before);  // no wait, no load
    EXPECT_TRUE(duty_changes(rig.board, 0, Duration{0}).empty());
    EXPECT_EQ(rig.log(), "");
}

TEST(Probing, EmptyBayLeavesAnEarlierPresenceFlagSet) {
    ChargeRig rig;
    rig.board.bay(0).insert(cell(0.3));
    EXPECT_EQ(Bat0_Insert_Test(), 1);
    rig.board.bay(0).remove();
    EXPECT_EQ(Bat0_Insert_Test(), 0);
    // So the resistance test still runs: it loads the empty bay, finds no load
    // current in its first pass and refuses at once, the output back at 0.
    EXPECT_EQ(para[33], 1);
    const Duration before = rig.board.now();
    EXPECT_EQ(Bat0_Recharge_Test(), 0);
    EXPECT_EQ(status[6], 65535);
    EXPECT_GT(rig.board.now() - before, 150ms);
    EXPECT_LT(rig.board.now() - before, 200ms);
    rig.board.run_for(1ms);  // the compare value takes effect at the period's end
    EXPECT_EQ(rig.charge_duty(0), 0u);
}
