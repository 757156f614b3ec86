// Fixed-point PID regulator, one record per bay.
#pragma once

#include "Charger.h"

void InitPID(void);
