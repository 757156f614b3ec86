// The independent watchdog: a main loop that stops running resets the chip.
#pragma once

#include "Charger.h"

// Starts the watchdog with the window that suits the clock the board runs on.
void InitWatchdog(void);
// Reloads it; the 5 ms task calls this on every pass.
void FeedWatchdog(void);
