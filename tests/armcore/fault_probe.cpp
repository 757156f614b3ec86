// Mains that do one thing the emulated core must answer as the chip does, built
// like an image (the images' start-up code and handlers) in the ARM tree. The
// tests read probe_result through the ELF's symbols.
#include "Charger.h"
#include "timebase.h"

void Logic(void) {}

volatile INT32U probe_result;
volatile INT32U probe_zero;  // 0, and the compiler cannot know it

#if defined(FAULT_PROBE_constructor)
// A global with a dynamic initialiser: the start-up code must run it before main.
static INT32U nine_times(INT32U v) { return 9 * v; }
volatile INT32U probe_seed = 100;
INT32U probe_constructed = nine_times(probe_seed);
#endif

int main(void) {
#if defined(FAULT_PROBE_undefined)
    __asm volatile(".inst.n 0xde00");  // UDF #0
#elif defined(FAULT_PROBE_nothing)
    probe_result = *reinterpret_cast<volatile INT32U*>(0x60000000u);  // no memory there
#elif defined(FAULT_PROBE_divide)
    // The Cortex-M3 answers a division by zero with 0 unless the trap is enabled.
    probe_result = 100u / probe_zero + 7u;
#elif defined(FAULT_PROBE_constructor)
    probe_result = probe_constructed;
#elif defined(FAULT_PROBE_sws)
    // The switch to the PLL asked for before it locks completes once it does: a
    // poll of SWS sees it some 200 us later, and the count that follows runs on.
    FLASH->ACR = 0x10u | 1u;  // prefetch on, one wait state
    RCC->CFGR = 7u << 18;     // PLL from HSI / 2, x9: 36 MHz
    RCC->CR |= 1u << 24;      // PLLON
    RCC->CFGR |= 2u;          // SW: the PLL, not yet locked
    while ((RCC->CFGR & 0xCu) != 0x8u) {
    }
    for (;;) probe_result = probe_result + 1;
#endif
    for (;;) {
    }
}
