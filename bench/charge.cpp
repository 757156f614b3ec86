// Both bays charge an empty 1800 mAh model cell to full, the charge functions
// stepped as the standard-charge screen steps them: once per 45 ms pass, bay 0
// first.
#include "charge.h"

#include <cstdio>
#include <cstdlib>

#include "scenario.h"

namespace {

using namespace std::chrono_literals;

bool full(const std::string& log, int bay) {
    return log.find(bay == 0
                        ? " Battery 0 charge full ,wait take off ...\r\n"
                        : " Battery 1 charge full ,wait take off ...\r\n") != std::string::npos;
}

const bench::Register charge{
    "charge", [] {
        sim::Board board;
        board.run_for(1s);  // start-up
        const sim::Duration start = board.now();
        for (int bay = 0; bay < 2; ++bay) board.bay(bay).insert(sim::Cell{});
        const sim::Duration limit = start + 20h;
        while (board.now() < limit &&
               !(full(board.usart1().text(), 0) && full(board.usart1().text(), 1))) {
            board.run_for(45ms);
            Bat0_State_Machine();
            Bat1_State_Machine();
            if (board.fault()) {
                std::fprintf(stderr, "charge: %s\n", board.fault()->c_str());
                std::exit(1);
            }
        }
        if (board.now() >= limit) {
            std::fprintf(stderr, "charge: the cells were not full after 20 hours\n");
            std::exit(1);
        }
        return board.now() - start;
    }};

}  // namespace
