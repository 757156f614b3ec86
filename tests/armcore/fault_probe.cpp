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
#endif
    for (;;) {
    }
}
