// The host image's side of its interface with the board (host_image_abi.h): the
// register proxies' windows, the proxies' and the loop hook's way to the board
// that attached this copy of the image, and the entry table the board looks up.
#include <cstdio>
#include <cstdlib>

#include "host_image_abi.h"
#include "platform_hooks.h"
#include "platform_reg.h"
#include "stm32f10x_it.h"

int firmware_main();

// The linker marks the bounds of the gathered state sections; weak, so that an
// image with nothing in one of them links too.
extern "C" __attribute__((weak)) unsigned char __start_fwstate_data[], __stop_fwstate_data[];
extern "C" __attribute__((weak)) unsigned char __start_fwstate_bss[], __stop_fwstate_bss[];

namespace host_bus {

alignas(1024) unsigned char periph_window[kPeriphSize];
alignas(1024) unsigned char scs_window[kScsSize];

namespace {

const HostImageBus* g_bus = nullptr;

const HostImageBus& bus() {
    if (g_bus == nullptr) {
        std::fputs("firmware code ran without a virtual board: construct sim::Board first\n",
                   stderr);
        std::abort();
    }
    return *g_bus;
}

std::uint32_t address_of(const void* reg) {
    const auto* p = static_cast<const unsigned char*>(reg);
    if (p >= periph_window && p < periph_window + kPeriphSize)
        return kPeriphBase + static_cast<std::uint32_t>(p - periph_window);
    if (p >= scs_window && p < scs_window + kScsSize)
        return kScsBase + static_cast<std::uint32_t>(p - scs_window);
    return 0;
}

void attach(const HostImageBus* to) { g_bus = to; }

}  // namespace

std::uintptr_t read(const void* reg) { return bus().read(bus().board, address_of(reg)); }

void write(void* reg, std::uintptr_t value) { bus().write(bus().board, address_of(reg), value); }

}  // namespace host_bus

void PlatformSpin() { host_bus::bus().spin(host_bus::bus().board); }

extern "C" __attribute__((visibility("default"))) const HostImageEntry host_image_entry = {
    HOST_IMAGE_ABI_VERSION, host_bus::attach,    firmware_main,       SysTickHandler,
    __start_fwstate_data,   __stop_fwstate_data, __start_fwstate_bss, __stop_fwstate_bss,
};
