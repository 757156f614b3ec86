// The idle image: start screen, no cells, ten virtual minutes.
#include <cstdio>
#include <cstdlib>

#include "scenario.h"

namespace {

using namespace std::chrono_literals;

// Runs a default board for 600 s of virtual time with no input, the host side of the arm-idle
// pair, so both lengths should change together.
const bench::Register idle{"idle", [] {
                               sim::Board board;
                               const sim::Duration length = 600s;
                               board.run_for(length);
                               // A fault must end the process here, since the return value is 600
                               // s regardless.
                               if (board.fault()) {
                                   std::fprintf(stderr, "idle: %s\n", board.fault()->c_str());
                                   std::exit(1);
                               }
                               return length;
                           }};

}  // namespace
