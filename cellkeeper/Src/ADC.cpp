#include "ADC.h"

#include <cstdint>

#include "charge.h"

INT16U ADC_Raw_Value[ADC_Converted_len * 8];
INT16U ADC_ConvertedValue[8];
INT16U Temperature;
INT16U Vref;
INT16U CURRENT_ZERO_1, CURRENT_ZERO_2, VOLTAGE_ZERO_1, VOLTAGE_ZERO_2;

static ADC_InitTypeDef ADC_InitStructure;
static DMA_InitTypeDef DMA_InitStructure;

void InitADC(void) {
    RCC_ADCCLKConfig(RCC_PCLK2_Div8);  // 9 MHz: 68 clocks, 7.56 us, per conversion
    RCC_AHBPeriphClockCmd(RCC_AHBPeriph_DMA1, ENABLE);
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_ADC1, ENABLE);

    // The channel runs before the first conversion and the ring is a whole number
    // of scans, so element i + 8 * j always holds sequence position i.
    DMA_DeInit(DMA1_Channel1);
    DMA_InitStructure.DMA_PeripheralBaseAddr = ADC1_DR_Address;
    DMA_InitStructure.DMA_MemoryBaseAddr = (std::uintptr_t)ADC_Raw_Value;
    DMA_InitStructure.DMA_DIR = DMA_DIR_PeripheralSRC;
    DMA_InitStructure.DMA_BufferSize = ADC_Converted_len * 8;
    DMA_InitStructure.DMA_PeripheralInc = DMA_PeripheralInc_Disable;
    DMA_InitStructure.DMA_MemoryInc = DMA_MemoryInc_Enable;
    DMA_InitStructure.DMA_PeripheralDataSize = DMA_PeripheralDataSize_HalfWord;
    DMA_InitStructure.DMA_MemoryDataSize = DMA_MemoryDataSize_HalfWord;
    DMA_InitStructure.DMA_Mode = DMA_Mode_Circular;
    DMA_InitStructure.DMA_Priority = DMA_Priority_Low;
    DMA_InitStructure.DMA_M2M = DMA_M2M_Disable;
    DMA_Init(DMA1_Channel1, &DMA_InitStructure);
    DMA_Cmd(DMA1_Channel1, ENABLE);

    ADC_InitStructure.ADC_Mode = ADC_Mode_Independent;
    ADC_InitStructure.ADC_ScanConvMode = ENABLE;
    ADC_InitStructure.ADC_ContinuousConvMode = ENABLE;
    ADC_InitStructure.ADC_ExternalTrigConv = ADC_ExternalTrigConv_None;
    ADC_InitStructure.ADC_DataAlign = ADC_DataAlign_Right;
    ADC_InitStructure.ADC_NbrOfChannel = 8;
    ADC_Init(ADC1, &ADC_InitStructure);

    ADC_RegularChannelConfig(ADC1, ADC_Channel_2, 1, ADC_SampleTime_55Cycles5);   // PA2, bay 0 temperature
    ADC_RegularChannelConfig(ADC1, ADC_Channel_3, 2, ADC_SampleTime_55Cycles5);   // PA3, bay 1 temperature
    ADC_RegularChannelConfig(ADC1, ADC_Channel_4, 3, ADC_SampleTime_55Cycles5);   // PA4, bay 0 current
    ADC_RegularChannelConfig(ADC1, ADC_Channel_5, 4, ADC_SampleTime_55Cycles5);   // PA5, bay 1 current
    ADC_RegularChannelConfig(ADC1, ADC_Channel_8, 5, ADC_SampleTime_55Cycles5);   // PB0, bay 0 voltage
    ADC_RegularChannelConfig(ADC1, ADC_Channel_9, 6, ADC_SampleTime_55Cycles5);   // PB1, bay 1 voltage
    ADC_RegularChannelConfig(ADC1, ADC_Channel_16, 7, ADC_SampleTime_55Cycles5);  // chip temperature
    ADC_RegularChannelConfig(ADC1, ADC_Channel_17, 8, ADC_SampleTime_55Cycles5);  // Vrefint

    ADC_TempSensorVrefintCmd(ENABLE);
    ADC_DMACmd(ADC1, ENABLE);
    ADC_Cmd(ADC1, ENABLE);

    ADC_ResetCalibration(ADC1);
    while (ADC_GetResetCalibrationStatus(ADC1) != RESET) {
    }
    ADC_StartCalibration(ADC1);
    while (ADC_GetCalibrationStatus(ADC1) != RESET) {
    }

    ADC_SoftwareStartConvCmd(ADC1, ENABLE);  // continuous scan: no further trigger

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
// per degree above. Below 0 degrees the result would be negative, which neither an
// unsigned slot nor the unsigned screen field can show: it is held at 0, the
// sensor's reading then says "0.0 or colder" rather than wrapping to 6553.x.
static INT16U ChipTemperature(INT16U value) {
    const double a = (double)value * 3.3;
    const double b = a / 4096;
    const double c = 1.42 - b;
    const double d = c * 1000;
    const double e = d / 4.35;
    const double f = e + 25;
    const double g = f * 10;
    if (g < 0) return 0;
    return (INT16U)g;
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

// Below the offset the cell voltage wraps to just under 65536, as the slot has always read.
INT16U Zero_voltage_bat1(INT16U vol) { return (INT16U)(vol - VOLTAGE_ZERO_1); }

INT16U Zero_voltage_bat2(INT16U vol) { return (INT16U)(vol - VOLTAGE_ZERO_2); }
