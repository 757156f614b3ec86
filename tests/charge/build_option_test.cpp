// An image built with CELLKEEPER_BAY1_CHARGE_METHOD=1: bay 1 fast-charges from
// start-up on, with nothing written into the tables by hand.
#include "charge_rig.h"

using namespace charge_test;

TEST(BuildOption, ChoosesBay1sFastCharge) {
    ChargeRig rig;  // the image's own start-up values
    EXPECT_EQ(para[157], 1);
    for (int bay = 0; bay < 2; ++bay) rig.board.bay(bay).insert(cell(0.0, 0.060, 150));
    ASSERT_TRUE(
        rig.charge_until([&] { return rig.logged("Battery 1 precharge over ...\r\n"); }, 10'000));
    rig.charge_passes(400);
    EXPECT_NEAR(rig.board.bay(1).current_mA(), 720, 20);
    EXPECT_NEAR(rig.board.bay(0).current_mA(), 180, 5);  // bay 0 charges normally
}
