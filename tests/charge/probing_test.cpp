#include "charge_rig.h"

using namespace charge_test;

TEST(Explore, Resistance) {
    ChargeRig rig;
    rig.board.bay(0).insert(sim::Cell{{.state_of_charge = 0.3}});
    rig.board.bay(1).insert(sim::Cell{{.state_of_charge = 0.3, .internal_resistance_ohm = 0.150}});
    rig.charge_passes(13);
    std::printf("%s\n", rig.log().c_str());
    std::printf("R0=%d R1=%d s7=%d s27=%d\n", status[6], status[26], status[7], status[27]);
    for (int i = 0; i < 400; ++i) {
        rig.charge_pass();
        if (i % 20 == 0)
            std::printf("t=%.2f duty=%u I=%d V=%d true=%.1f\n", sim::seconds(rig.board.now()), rig.board.tim2().compare(1),
                        (INT16S)status[1], status[0], rig.board.bay(0).current_mA());
    }
}
