#include "ADC.h"

void InitADC(void) {}

void GetChargeMeasure(void) {}
