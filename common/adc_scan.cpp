/*
 * Sets up analogue sampling that then runs without the CPU. The clocks come on first because the
 * later register writes need them; then the DMA channel is armed, and the converter is configured,
 * powered, calibrated and finally started. No interrupt is set up here, so readers take whatever
 * the buffer holds at that moment, and the buffer must stay valid as long as the scan runs.
 */
#include "adc_scan.h"

void StartAnalogScan(INT32U adcClock, std::uintptr_t buffer, INT16U transfers) {
    RCC_ADCCLKConfig(adcClock);
    RCC_AHBPeriphClockCmd(RCC_AHBPeriph_DMA1, ENABLE);
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_ADC1, ENABLE);

    // The channel runs before the first conversion, so the ring starts at rank 1.
    DMA_InitTypeDef dma;
    DMA_DeInit(DMA1_Channel1);
    dma.DMA_PeripheralBaseAddr = ADC1_DR_Address;
    dma.DMA_MemoryBaseAddr = buffer;
    dma.DMA_DIR = DMA_DIR_PeripheralSRC;
    dma.DMA_BufferSize = transfers;
    dma.DMA_PeripheralInc = DMA_PeripheralInc_Disable;
    dma.DMA_MemoryInc = DMA_MemoryInc_Enable;
    dma.DMA_PeripheralDataSize = DMA_PeripheralDataSize_HalfWord;
    dma.DMA_MemoryDataSize = DMA_MemoryDataSize_HalfWord;
    dma.DMA_Mode = DMA_Mode_Circular;
    dma.DMA_Priority = DMA_Priority_Low;
    dma.DMA_M2M = DMA_M2M_Disable;
    DMA_Init(DMA1_Channel1, &dma);
    DMA_Cmd(DMA1_Channel1, ENABLE);

    ADC_InitTypeDef adc;
    adc.ADC_Mode = ADC_Mode_Independent;
    adc.ADC_ScanConvMode = ENABLE;
    adc.ADC_ContinuousConvMode = ENABLE;
    adc.ADC_ExternalTrigConv = ADC_ExternalTrigConv_None;
    adc.ADC_DataAlign = ADC_DataAlign_Right;
    // Must equal the number of ranks assigned below. At a 12 MHz ADC clock a conversion takes 55.5
    // + 12.5 = 68 cycles, about 5.7 us, so one scan takes about 45 us.
    adc.ADC_NbrOfChannel = 8;
    ADC_Init(ADC1, &adc);

    // PA2, PA3: temperature-sensor inputs; PA4, PA5: current sense; PB0, PB1: cell
    // voltages (bay 0, bay 1 each); then the chip's temperature sensor and Vrefint.
    ADC_RegularChannelConfig(ADC1, ADC_Channel_2, 1, ADC_SampleTime_55Cycles5);
    ADC_RegularChannelConfig(ADC1, ADC_Channel_3, 2, ADC_SampleTime_55Cycles5);
    ADC_RegularChannelConfig(ADC1, ADC_Channel_4, 3, ADC_SampleTime_55Cycles5);
    ADC_RegularChannelConfig(ADC1, ADC_Channel_5, 4, ADC_SampleTime_55Cycles5);
    ADC_RegularChannelConfig(ADC1, ADC_Channel_8, 5, ADC_SampleTime_55Cycles5);
    ADC_RegularChannelConfig(ADC1, ADC_Channel_9, 6, ADC_SampleTime_55Cycles5);
    ADC_RegularChannelConfig(ADC1, ADC_Channel_16, 7, ADC_SampleTime_55Cycles5);
    ADC_RegularChannelConfig(ADC1, ADC_Channel_17, 8, ADC_SampleTime_55Cycles5);

    // Ranks 7 and 8 read internal sources, which stay disconnected until this call.
    ADC_TempSensorVrefintCmd(ENABLE);
    ADC_DMACmd(ADC1, ENABLE);
    ADC_Cmd(ADC1, ENABLE);

    // Calibration needs the converter powered, so it follows ADC_Cmd, and it must finish before
    // conversions start.
    ADC_ResetCalibration(ADC1);
    while (ADC_GetResetCalibrationStatus(ADC1) != RESET) {
    }
    ADC_StartCalibration(ADC1);
    while (ADC_GetCalibrationStatus(ADC1) != RESET) {
    }

    ADC_SoftwareStartConvCmd(ADC1, ENABLE);  // continuous scan: no further trigger
}
