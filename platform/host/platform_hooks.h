// Hooks that firmware loops call; the virtual board serves them.
#pragma once

// Called once per turn of a loop that only reads RAM (SysDelay, the main loop):
// the virtual board jumps its clock straight to the next event.
void PlatformSpin();
