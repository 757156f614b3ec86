// Reset entry and vector table of the STM32F103 images.
#include <cstdint>

#include "stm32f10x_it.h"  // the exception handlers, shared by both images

extern "C" {
extern std::uint32_t _estack;
extern std::uint32_t _sidata, _sdata, _edata, _sbss, _ebss;
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);
int main(void);
void Reset_Handler(void);
void DefaultPeripheralHandler(void);
}

// No peripheral interrupt is enabled; a stray one returns at once.
extern "C" void DefaultPeripheralHandler(void) {}

using Handler = void (*)(void);

// 16 core entries and the 43 peripheral entries of a medium-density part.
__attribute__((section(".isr_vector"), used)) const Handler g_vectors[16 + 43] = {
    reinterpret_cast<Handler>(&_estack),
    Reset_Handler,
    NMIException,
    HardFaultException,
    MemManageException,
    BusFaultException,
    UsageFaultException,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SVCHandler,
    DebugMonitor,
    nullptr,
    PendSVC,
    SysTickHandler,
#define P DefaultPeripheralHandler
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
    P,
#undef P
};

// Plain loops: left alone, the compiler turns them into calls of newlib's memcpy
// and memset, which cost some 350 bytes of flash more than these few instructions.
extern "C" __attribute__((optimize("no-tree-loop-distribute-patterns"))) void Reset_Handler(void) {
    const std::uint32_t* src = &_sidata;
    for (std::uint32_t* dst = &_sdata; dst < &_edata;) *dst++ = *src++;
    for (std::uint32_t* dst = &_sbss; dst < &_ebss;) *dst++ = 0;
    // Globals with a dynamic initialiser get their values before main, as on the host.
    for (void (**ctor)(void) = __init_array_start; ctor < __init_array_end; ++ctor) (*ctor)();
    main();
    for (;;) {
    }
}
