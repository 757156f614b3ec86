// A main that overflows the main stack by recursing without end, with a canary
// in .data and one in .bss just above the stack. The stack sits at the bottom of
// RAM, so the overflow must fault on the first push below RAM and leave both
// canaries as they were.
#include "Charger.h"
#include "timebase.h"

void Logic(void) {}

volatile INT32U DataCanary = 0x5AFEDA7Au;
volatile INT32U BssCanary;
// Never equal to a depth the recursion reaches; volatile so that the compiler
// can neither see the recursion as endless nor turn it into a loop.
volatile INT32U g_stop_depth = 0xFFFFFFFFu;

static INT32U Dive(INT32U depth) {
    volatile INT32U frame[4] = {depth, depth, depth, depth};
    if (depth == g_stop_depth) return frame[0];
    return Dive(depth + 1) + frame[1];
}

int main(void) {
    (void)DataCanary;  // the read keeps it linked: nothing else refers to it
    BssCanary = 0xB55CA7A7u;
    (void)Dive(0);
    for (;;) {
    }
}
