// The board's side of the host image's bus table: the register proxies and the
// loop hook of the copy of the image that a board attached go to that board.
#include "board.h"
#include "host_core.h"

namespace sim {

HostImageBus host_bus_of(Board& board) {
    return HostImageBus{
        &board,
        [](void* b, std::uint32_t address) { return static_cast<Board*>(b)->bus_read(address); },
        [](void* b, std::uint32_t address, std::uintptr_t value) {
            static_cast<Board*>(b)->bus_write(address, value);
        },
        [](void* b) { static_cast<Board*>(b)->spin(); },
    };
}

}  // namespace sim
