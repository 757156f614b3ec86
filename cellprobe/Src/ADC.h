// Continuous sampling of the eight analogue channels straight into
// ADC_ConvertedValue, and the report values computed from it.
#pragma once

#include "Charger.h"

// Entries 0 to 7 hold the latest conversion of ranks 1 to 8; 8 to 15 stay 0.
extern volatile INT16U ADC_ConvertedValue[16];
extern INT16U Temperature_1, Temperature_2, Current_1, Current_2, Voltage_1, Voltage_2;
extern INT16U Temperature, Vref;

void InitADC(void);
