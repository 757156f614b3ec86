// Analogue acquisition by DMA, the trimmed-mean filter and the conversion to
// engineering units.
#pragma once

#include "Charger.h"

void InitADC(void);
void GetChargeMeasure(void);
