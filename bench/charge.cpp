// Both bays charge an empty 1800 mAh model cell to full on the standard-charge
// screen, opened from the start screen with the keys as an operator would.
#include <cstdio>
#include <cstdlib>

#include "rig.h"
#include "scenario.h"

namespace {

using namespace std::chrono_literals;
using sim::Key;

bool full(const rig::Operator& op, int bay) {
    const std::string line = bay == 0 ? " Battery 0 charge full ,wait take off ...\r\n"
                                      : " Battery 1 charge full ,wait take off ...\r\n";
    for (const auto& l : op.lines())
        if (l.text == line) return true;
    return false;
}

const bench::Register charge{
    "charge", [] {
        sim::Board board;
        rig::Operator op(board);
        for (int bay = 0; bay < 2; ++bay) op.insert(bay, sim::Cell{});
        // Start screen, main menu, charge functions, standard charge.
        if (!op.scans(2) || !op.tap({Key::Enter, Key::Down, Key::Enter, Key::Enter})) {
            std::fprintf(stderr, "charge: %s\n",
                         board.fault().value_or("the standard charge did not open").c_str());
            std::exit(1);
        }
        const sim::Duration start = board.now();
        // The log is read again only when a line has been completed since.
        std::size_t seen = board.usart1().bytes().size();
        const auto both_full = [&] {
            const auto& bytes = board.usart1().bytes();
            if (bytes.size() == seen) return false;
            seen = bytes.size();
            return bytes.back().value == '\n' && full(op, 0) && full(op, 1);
        };
        if (!op.run_until(both_full, 20h)) {
            std::fprintf(stderr, "charge: %s\n",
                         board.fault().value_or("the cells were not full after 20 hours").c_str());
            std::exit(1);
        }
        return board.now() - start;
    }};

}  // namespace
