// Analogue acquisition by DMA, the trimmed-mean filter and the conversion to
// engineering units.
#pragma once

#include "Charger.h"

#define ADC_Converted_len 66
#define CUR_AMP 66

extern INT16U ADC_Raw_Value[ADC_Converted_len * 8];
extern INT16U ADC_ConvertedValue[8];
extern INT16U Temperature;
extern INT16U Vref;
extern INT16U CURRENT_ZERO_1, CURRENT_ZERO_2, VOLTAGE_ZERO_1, VOLTAGE_ZERO_2;

void InitADC(void);
void ADC_Covert_Value(void);
void GetChargeMeasure(void);
INT16S Zero_current_bat1(INT16U vol);
INT16S Zero_current_bat2(INT16U vol);
INT16U Zero_voltage_bat1(INT16U vol);
INT16U Zero_voltage_bat2(INT16U vol);
