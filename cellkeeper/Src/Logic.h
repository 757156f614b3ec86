// The charger's 5 ms task and the LED pass.
#pragma once

#include "Charger.h"
#include "timebase.h"  // Logic, the 5 ms task

extern INT8U Led0ChargeStat;
extern INT8U Led1ChargeStat;
extern INT8U KeyCode;

void LedPass(void);
