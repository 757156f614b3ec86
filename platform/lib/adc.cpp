// Analogue-to-digital converter.
#include "stm32f10x_lib.h"

using namespace adc_bits;

// Replaces only the fields named in the record, so the DMA, power and temperature sensor bits keep
// their state. The enable flags are shifted straight into place, which relies on ENABLE being 1.
void ADC_Init(ADC_TypeDef* ADCx, ADC_InitTypeDef* ADC_InitStruct) {
    u32 cr1 = ADCx->CR1;
    cr1 &= 0xFFF0FEFFu;  // DUALMOD and SCAN
    ADCx->CR1 = cr1 | ADC_InitStruct->ADC_Mode | ((u32)ADC_InitStruct->ADC_ScanConvMode << 8);

    u32 cr2 = ADCx->CR2;
    cr2 &= 0xFFF1F7FDu;  // CONT, ALIGN, EXTSEL
    ADCx->CR2 = cr2 | ADC_InitStruct->ADC_DataAlign | ADC_InitStruct->ADC_ExternalTrigConv |
                ((u32)ADC_InitStruct->ADC_ContinuousConvMode << 1);

    u32 sqr1 = ADCx->SQR1;
    sqr1 &= 0xFF0FFFFFu;  // L
    // The field holds the count minus 1: 9 channels store 8, or 0x00800000.
    ADCx->SQR1 = sqr1 | ((u32)(ADC_InitStruct->ADC_NbrOfChannel - 1u) << 20);
}

// Sets the channel's sample time and puts it at a place in the scan order. Rank counts from 1 to
// 16. Channel 17 at rank 9 uses shift 21 in SMPR1 and shift 10 in SQR2.
void ADC_RegularChannelConfig(ADC_TypeDef* ADCx, u8 ADC_Channel, u8 Rank, u8 ADC_SampleTime) {
    if (ADC_Channel > 9) {
        const u32 shift = 3u * (ADC_Channel - 10u);
        u32 smpr = ADCx->SMPR1;
        ADCx->SMPR1 = (smpr & ~(7u << shift)) | ((u32)ADC_SampleTime << shift);
    } else {
        const u32 shift = 3u * ADC_Channel;
        u32 smpr = ADCx->SMPR2;
        ADCx->SMPR2 = (smpr & ~(7u << shift)) | ((u32)ADC_SampleTime << shift);
    }
    if (Rank < 7) {
        const u32 shift = 5u * (Rank - 1u);
        u32 sqr = ADCx->SQR3;
        ADCx->SQR3 = (sqr & ~(0x1Fu << shift)) | ((u32)ADC_Channel << shift);
    } else if (Rank < 13) {
        const u32 shift = 5u * (Rank - 7u);
        u32 sqr = ADCx->SQR2;
        ADCx->SQR2 = (sqr & ~(0x1Fu << shift)) | ((u32)ADC_Channel << shift);
    } else {
        const u32 shift = 5u * (Rank - 13u);
        u32 sqr = ADCx->SQR1;
        ADCx->SQR1 = (sqr & ~(0x1Fu << shift)) | ((u32)ADC_Channel << shift);
    }
}

// Takes no converter argument because these internal inputs are wired to ADC1.
void ADC_TempSensorVrefintCmd(FunctionalState NewState) {
    if (NewState != DISABLE) {
        ADC1->CR2 |= CR2_TSVREFE;
    } else {
        ADC1->CR2 &= ~CR2_TSVREFE;
    }
}

void ADC_DMACmd(ADC_TypeDef* ADCx, FunctionalState NewState) {
    if (NewState != DISABLE) {
        ADCx->CR2 |= CR2_DMA;
    } else {
        ADCx->CR2 &= ~CR2_DMA;
    }
}

// The first enable powers the converter up, which needs a short settling time. Writing ADON again
// when it is already set can start a conversion.
void ADC_Cmd(ADC_TypeDef* ADCx, FunctionalState NewState) {
    if (NewState != DISABLE) {
        ADCx->CR2 |= CR2_ADON;
    } else {
        ADCx->CR2 &= ~CR2_ADON;
    }
}

void ADC_ResetCalibration(ADC_TypeDef* ADCx) { ADCx->CR2 |= CR2_RSTCAL; }

// SET means still busy: the hardware clears the bit when the reset is done.
FlagStatus ADC_GetResetCalibrationStatus(ADC_TypeDef* ADCx) {
    return (ADCx->CR2 & CR2_RSTCAL) != 0 ? SET : RESET;
}

void ADC_StartCalibration(ADC_TypeDef* ADCx) { ADCx->CR2 |= CR2_CAL; }

FlagStatus ADC_GetCalibrationStatus(ADC_TypeDef* ADCx) {
    return (ADCx->CR2 & CR2_CAL) != 0 ? SET : RESET;
}

void ADC_SoftwareStartConvCmd(ADC_TypeDef* ADCx, FunctionalState NewState) {
    if (NewState != DISABLE) {
        // Software start is itself one of the selectable triggers, so EXTTRIG must be on for
        // SWSTART to have effect.
        ADCx->CR2 |= CR2_EXTTRIG | CR2_SWSTART;
    } else {
        ADCx->CR2 &= ~(CR2_EXTTRIG | CR2_SWSTART);
    }
}
