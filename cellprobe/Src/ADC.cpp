#include "ADC.h"

#include "adc_scan.h"

volatile INT16U ADC_ConvertedValue[16];
INT16U Temperature_1, Temperature_2, Current_1, Current_2, Voltage_1, Voltage_2;
INT16U Temperature, Vref;

// 12 MHz; 8 transfers: each entry always holds the latest result of its rank.
void InitADC(void) { StartAnalogScan(RCC_PCLK2_Div6, (std::uintptr_t)ADC_ConvertedValue, 8); }
