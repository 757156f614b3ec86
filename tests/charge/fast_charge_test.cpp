// Bay 1's fast charge: precharge, fast charge, the 10-minute mark, its silent
// end after the mark, and a second cell after the first.
#include "charge_rig.h"

using namespace charge_test;

namespace {

const std::string kPrechargeOver = "Battery 1 precharge over ...\r\n";
const std::string kOverByVoltage = "Battery 1 charge over by voltage ...\r\n";
const std::string kMark = "Battery 1 not monitor charge over ...\r\n";
constexpr INT32U kMarkTicks = 1'200'000;  // 600 s of 500 us ticks

// A 150 mAh cell, empty: some 200 s of precharge and 850 s of fast charge.
sim::Cell small_empty_cell() { return cell(0.0, 0.060, 150); }

// Mean of the bay's true current over passes while done() does not hold.
struct Mean {
    double sum = 0;
    int n = 0;
    void add(double x) {
        sum += x;
        ++n;
    }
    double value() const { return n > 0 ? sum / n : 0; }
};

}  // namespace

TEST(FastCharge, RunsThroughItsPhasesAndEndsSilentlyAfterTheMark) {
    ChargeRig rig(1);
    rig.board.bay(1).insert(small_empty_cell());
    ASSERT_TRUE(rig.charge_until([&] { return rig.logged(kLines[1].rechargeable); }, 13));
    const Duration start = rig.board.now();
    Mean precharge, fast;
    ASSERT_TRUE(rig.charge_until(
        [&] {
            const Duration t = rig.board.now() - start;
            const double mA = rig.board.bay(1).current_mA();
            if (ChargeRig::sense_checked(1)) return false;  // the check's loads, not the loop
            if (!rig.logged(kPrechargeOver)) {
                if (t > 40s) precharge.add(mA);
            } else if (rig.board.now() - rig.time_of(kPrechargeOver) > 40s && !rig.logged(kMark)) {
                fast.add(mA);
            }
            return rig.logged(kLines[1].full);
        },
        40'000));
    EXPECT_NEAR(precharge.value(), 180, 3);
    EXPECT_NEAR(fast.value(), 720, 5);
    EXPECT_GT(precharge.n, 1000);
    EXPECT_GT(fast.n, 10000);

    std::vector<std::string> texts;
    for (const auto& l : rig.lines()) texts.push_back(l.text);
    const std::vector<std::string> expected{
        kLines[1].inserted,
        " Bat1_Resistance        " + std::to_string(status[26]) + " omh \r\n",
        kLines[1].rechargeable,
        kPrechargeOver,
        kMark,
        kLines[1].full};
    EXPECT_EQ(texts, expected);
    // The mark 1 200 001 ticks after the precharge ended, at the first pass after
    // them. A tick is 36 001 core cycles, a little over 500 us.
    const double mark = sim::seconds(rig.time_of(kMark) - rig.time_of(kPrechargeOver));
    const double ticks = (kMarkTicks + 1) * 36001.0 / 72e6;
    EXPECT_GT(mark, ticks);
    EXPECT_LT(mark, ticks + 0.046);
    // The end in phase 2 switched the output off and cleared the enable.
    rig.board.run_for(1ms);
    EXPECT_EQ(rig.charge_duty(1), 0u);
    EXPECT_EQ(para[156], 0);
    EXPECT_GT(rig.board.bay(1).cell()->state_of_charge(), 1.0);
}

// From here on the fast charge is called straight, on readings set on bay 1's
// pins, at chosen moments.
class FastChargeSteps : public ::testing::Test {
protected:
    // Ends the precharge on a tick boundary; returns SoftTimer of that moment.
    INT32U end_precharge() {
        rig.show(1, 1201, 180);
        rig.board.run_for(10ms);
        rig.to_next_tick();
        const INT32U at = SoftTimer;
        EXPECT_EQ(Bat1_FastCharge(), 0);
        EXPECT_EQ(rig.lines().back().text, kPrechargeOver);
        return at;
    }
    // Runs the image (without calling the fast charge) until `ticks` after `from`.
    void run_to(INT32U from, INT32U ticks) {
        ASSERT_TRUE(rig.board.run_until([&] { return SoftTimer - from >= ticks; }, 700s));
        ASSERT_EQ(SoftTimer - from, ticks);
    }
    ChargeRig rig{1};
};

TEST_F(FastChargeSteps, PrechargeEndsAbove1200mV) {
    rig.show(1, 1200, 180);
    rig.board.run_for(10ms);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Bat1_FastCharge(), 0);
    EXPECT_EQ(rig.log(), "");
    end_precharge();
    // The setpoint is 720 mA from the next call on: 180 mA read is far below it.
    rig.board.run_for(1ms);
    const std::uint32_t duty = rig.charge_duty(1);
    Bat1_FastCharge();
    rig.board.run_for(1ms);
    EXPECT_GT(rig.charge_duty(1), duty);
}

TEST_F(FastChargeSteps, TenMinuteMarkComesAt600SecondsPlusOneTick) {
    const INT32U start = end_precharge();
    rig.show(1, 1500, 600);
    run_to(start, kMarkTicks);
    EXPECT_EQ(Bat1_FastCharge(), 0);
    EXPECT_EQ(rig.count(kMark), 0);
    rig.to_next_tick();
    EXPECT_EQ(Bat1_FastCharge(), 0);
    EXPECT_EQ(rig.lines().back().text, kMark);
    // Regulation goes on, and the mark is not logged again.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Bat1_FastCharge(), 0);
    EXPECT_EQ(rig.count(kMark), 1);
    rig.board.run_for(1ms);
    EXPECT_GT(rig.charge_duty(1), 0u);
}

struct FastEndCase {
    bool after_mark;
    int mV;
    bool ends;
};
void PrintTo(const FastEndCase& c, std::ostream* os) {
    *os << (c.after_mark ? "after" : "before") << " the mark, " << c.mV << " mV";
}
class FastChargeEnd : public FastChargeSteps, public ::testing::WithParamInterface<FastEndCase> {};

TEST_P(FastChargeEnd, VoltageAbove1800mVEndsItLoggedOnlyBeforeTheMark) {
    const FastEndCase c = GetParam();
    const INT32U start = end_precharge();
    rig.show(1, 1500, 600);
    if (c.after_mark) {
        run_to(start, kMarkTicks + 1);
        Bat1_FastCharge();
        ASSERT_EQ(rig.lines().back().text, kMark);
    }
    const std::size_t lines = rig.lines().size();
    rig.show(1, c.mV, 600);
    rig.board.run_for(10ms);
    EXPECT_EQ(Bat1_FastCharge(), 0);  // the ending call itself says 0
    rig.board.run_for(1ms);
    if (c.ends) {
        EXPECT_EQ(rig.charge_duty(1), 0u);
        EXPECT_EQ(para[156], 0);
        EXPECT_EQ(rig.lines().size(), lines + (c.after_mark ? 0 : 1));
        if (!c.after_mark) {
            EXPECT_EQ(rig.lines().back().text, kOverByVoltage);
        }
    } else {
        EXPECT_GT(rig.charge_duty(1), 0u);
        EXPECT_EQ(rig.lines().size(), lines);
    }
    // Finished from the next call on, and nothing more is measured or driven.
    const std::size_t changes = rig.board.tim2().duty_history(2).size();
    EXPECT_EQ(Bat1_FastCharge(), c.ends ? 1 : 0);
    if (c.ends) {
        rig.board.run_for(1ms);
        EXPECT_EQ(rig.board.tim2().duty_history(2).size(), changes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Readings, FastChargeEnd,
    ::testing::Values(FastEndCase{false, 1800, false}, FastEndCase{false, 1801, true},
                      FastEndCase{true, 1800, false}, FastEndCase{true, 1801, true}),
    [](const auto& test) {
        return std::string(test.param.after_mark ? "AfterTheMark" : "BeforeTheMark") + "At" +
               std::to_string(test.param.mV) + "mV";
    });

// The end voltage and the mark on one call: the mark wins, and the next call
// ends the charge again, silently.
TEST_F(FastChargeSteps, EndVoltageAndMarkOnTheSameCall) {
    const INT32U start = end_precharge();
    rig.show(1, 1801, 600);
    run_to(start, kMarkTicks + 1);
    EXPECT_EQ(Bat1_FastCharge(), 0);
    const auto lines = rig.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].text, kOverByVoltage);
    EXPECT_EQ(lines.back().text, kMark);
    EXPECT_EQ(Bat1_FastCharge(), 0);  // phase 2 ends it once more
    EXPECT_EQ(rig.lines().size(), lines.size());
    EXPECT_EQ(Bat1_FastCharge(), 1);
    rig.board.run_for(1ms);
    EXPECT_EQ(rig.charge_duty(1), 0u);
}

// The phase of a finished fast charge used to stay at "finished", so the next
// cell went from acceptance straight to full without being charged. Each
// accepted cell now starts from its precharge.
TEST(FastCharge, SecondCellIsChargedToo) {
    ChargeRig rig(1);
    rig.board.bay(1).insert(small_empty_cell());
    ASSERT_TRUE(rig.charge_until([&] { return rig.logged(kLines[1].full); }, 40'000));
    rig.board.bay(1).remove();
    ASSERT_TRUE(rig.charge_until([&] { return rig.logged(kLines[1].taken_off); }, 12));

    rig.board.bay(1).insert(small_empty_cell());
    ASSERT_TRUE(rig.charge_until([&] { return rig.count(kLines[1].rechargeable) == 2; }, 13));
    const double before = rig.board.bay(1).charge_passed_mAh();
    ASSERT_TRUE(rig.charge_until([&] { return rig.count(kPrechargeOver) == 2; }, 10'000));
    EXPECT_EQ(rig.count(kLines[1].full), 1);
    EXPECT_EQ(status[27], 3);
    EXPECT_GT(rig.board.bay(1).charge_passed_mAh() - before, 5);
    rig.charge_passes(400);
    EXPECT_NEAR(rig.board.bay(1).current_mA(), 720, 20);
}

TEST(FastCharge, LeavesBay0Alone) {
    ChargeRig rig(1);
    rig.board.bay(0).insert(cell(0.3));
    ASSERT_TRUE(rig.charge_until([&] { return rig.logged(kLines[0].rechargeable); }, 13));
    rig.charge_passes(600);
    // Bay 0 keeps its normal charge at 180 mA whatever bay 1's method.
    EXPECT_NEAR(rig.board.bay(0).current_mA(), 180, 5);
}
