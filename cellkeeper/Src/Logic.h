// The 500 us and 5 ms tasks and the LED pass.
#pragma once

#include "Charger.h"

extern INT8U Led0ChargeStat;
extern INT8U Led1ChargeStat;
extern INT8U KeyCode;

void Logic(void);
void LedPass(void);
