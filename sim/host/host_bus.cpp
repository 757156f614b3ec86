// The host's side of the register proxies and loop hooks: everything goes to the
// board of this process.
#include "board.h"
#include "platform_hooks.h"
#include "platform_reg.h"

namespace host_bus {

alignas(1024) unsigned char periph_window[kPeriphSize];
alignas(1024) unsigned char scs_window[kScsSize];

std::uintptr_t read(const void* reg) { return sim::Board::current().bus_read(reg); }

void write(void* reg, std::uintptr_t value) { sim::Board::current().bus_write(reg, value); }

}  // namespace host_bus

void PlatformSpin() { sim::Board::current().spin(); }
