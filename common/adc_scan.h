// The continuous scan both images sample with: ADC1 converts the board's eight
// analogue channels again and again, and DMA1 channel 1 stores every result into
// a circular buffer in rank order.
#pragma once

#include <cstdint>

#include "Charger.h"

#define ADC1_DR_Address ((INT32U)0x4001244C)

// adcClock is the RCC_PCLK2_DivN divider of the ADC clock; buffer receives
// `transfers` half-words per pass of the ring (a whole number of scans keeps
// element i + 8 x j on sequence position i). When this returns, the scan runs.
void StartAnalogScan(INT32U adcClock, std::uintptr_t buffer, INT16U transfers);
