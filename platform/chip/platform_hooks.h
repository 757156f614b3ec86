// Hooks that firmware loops call; on the chip they cost nothing.
#pragma once

// Called once per turn of a loop that only reads RAM (SysDelay, the main loop):
// the host jumps its virtual clock to the next event here.
inline void PlatformSpin() {}
