#include "ADC.h"

#include <cstdint>

#include "adc_scan.h"
#include "charge.h"

INT16U ADC_Raw_Value[ADC_Converted_len * 8];
INT16U ADC_ConvertedValue[8];
INT16U Temperature;
INT16U Vref;
INT16U CURRENT_ZERO_1, CURRENT_ZERO_2, VOLTAGE_ZERO_1, VOLTAGE_ZERO_2;

void InitADC(void) {
    // 9 MHz: 68 clocks, 7.56 us, per conversion; the ring holds the last 66 scans.
    StartAnalogScan(RCC_PCLK2_Div8, (std::uintptr_t)ADC_Raw_Value, ADC_Converted_len * 8);

    CURRENT_ZERO_1 = 1698;
    CURRENT_ZERO_2 = 1671;
    VOLTAGE_ZERO_1 = 12;
    VOLTAGE_ZERO_2 = 0;
}

// The DMA keeps writing the ring while the filter reads it, so every sample is
// fetched exactly once: the value summed, compared and later removed is one reading.
static INT16U ReadSample(INT16U index) { return *(volatile const INT16U*)&ADC_Raw_Value[index]; }

void ADC_Covert_Value(void) {
    INT32U adc_temp = 0;
    INT16U MAX = 0;
    INT16U MIN = 0xFFFF;
    for (INT16U i = 0; i < 8; i++) {
        for (INT16U j = 0; j < ADC_Converted_len; j++) {
            const INT16U sample = ReadSample((INT16U)(i + 8 * j));
            adc_temp += sample;
            if (sample > MAX) MAX = sample;
            if (sample < MIN) MIN = sample;
        }
        // One largest and one smallest sample go, even when several share the
        // extreme: 64 remain, and the mean is a shift.
        adc_temp -= MAX;
        adc_temp -= MIN;
        ADC_ConvertedValue[i] = (INT16U)(adc_temp >> 6);
        adc_temp = 0;
        MAX = 0;
        MIN = 0xFFFF;
    }
}

// Pin millivolts from a 12-bit value, 3300 mV over 4096 steps, truncated.
static INT16U PinVoltage(INT16U value) { return (INT16U)(((INT32S)value * 3300) / 4096); }

// Tenths of a degree from the internal sensor: 1.42 V at 25 degrees, 4.35 mV less
// per degree above, that is ((1.42 - v * 3.3 / 4096) * 1000 / 4.35 + 25) * 10.
// Reduced to one fraction it is (39136000 - 20625 v) / 11136, which truncates to
// the same tenths as the double-precision steps for every 12-bit v (the measure
// tests compare all 4096), and keeps the software floating point out of the image.
// Below 0 degrees the result would be negative, which neither an unsigned slot nor
// the unsigned screen field can show: it is held at 0, the sensor's reading then
// says "0.0 or colder" rather than wrapping to 6553.x.
static INT16U ChipTemperature(INT16U value) {
    const INT32S tenths = (39136000 - 20625 * (INT32S)value) / 11136;
    return tenths < 0 ? 0 : (INT16U)tenths;
}

void GetChargeMeasure(void) {
    ADC_Covert_Value();
    status[2] = PinVoltage(ADC_ConvertedValue[0]);
    status[22] = PinVoltage(ADC_ConvertedValue[1]);
    status[1] = (INT16U)Zero_current_bat1(PinVoltage(ADC_ConvertedValue[2]));
    status[21] = (INT16U)Zero_current_bat2(PinVoltage(ADC_ConvertedValue[3]));
    status[0] = Zero_voltage_bat1(PinVoltage(ADC_ConvertedValue[4]));
    status[20] = Zero_voltage_bat2(PinVoltage(ADC_ConvertedValue[5]));
    Temperature = ChipTemperature(ADC_ConvertedValue[6]);
    Vref = PinVoltage(ADC_ConvertedValue[7]);
}

INT16S Zero_current_bat1(INT16U vol) {
    const INT32S temp = (INT32S)vol - (INT32S)CURRENT_ZERO_1;
    const INT32S result = temp * 100 / CUR_AMP;
    return (INT16S)result;
}

INT16S Zero_current_bat2(INT16U vol) {
    const INT32S temp = (INT32S)vol - (INT32S)CURRENT_ZERO_2;
    const INT32S result = temp * 100 / CUR_AMP;
    return (INT16S)result;
}

// A pin below the offset reads 0 mV: wrapped to just under 65536 it made an
// empty bay 0 read 65 V and kept a discharge whose input read near 0 going.
INT16U Zero_voltage_bat1(INT16U vol) {
    if (vol < VOLTAGE_ZERO_1) return 0;
    return (INT16U)(vol - VOLTAGE_ZERO_1);
}

INT16U Zero_voltage_bat2(INT16U vol) {
    if (vol < VOLTAGE_ZERO_2) return 0;
    return (INT16U)(vol - VOLTAGE_ZERO_2);
}
