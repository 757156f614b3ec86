// A main that reaches the heap in exactly one way, chosen by HEAP_PROBE_<way>,
// linked with the images' start-up code and flags. Each way must fail the link
// on its wrapped allocator; HEAP_PROBE_none links, so the failures are the
// guard's and not a broken probe.
#include <stdio.h>
#include <stdlib.h>

#include "timebase.h"

void Logic(void) {}

// volatile keeps the optimiser from dropping an allocation whose result goes unused.
static void* volatile g_block;

int main(void) {
#if defined(HEAP_PROBE_malloc)
    g_block = malloc(16);
#elif defined(HEAP_PROBE_calloc)
    g_block = calloc(4, 4);
#elif defined(HEAP_PROBE_realloc)
    g_block = realloc(g_block, 32);
#elif defined(HEAP_PROBE_new)
    g_block = new int[4];
#elif defined(HEAP_PROBE_printf)
    // newlib's stdio gives stdout a buffer from the heap on first use.
    printf("%d\n", (int)SoftTimer);
#elif defined(HEAP_PROBE_none)
    g_block = nullptr;
#else
#error "name the way to the heap with HEAP_PROBE_<way>"
#endif
    for (;;) {
    }
}
