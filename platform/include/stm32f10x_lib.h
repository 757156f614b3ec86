// Our STM32F10x peripheral library: the operations the images call, with the
// names, init records and constants that the firmware library of this chip
// generation uses. Written on the register map of stm32f10x.h; the same code runs
// on the chip and, through the register proxies, on the virtual board.
#pragma once

#include <cstdint>

#include "stm32f10x.h"

// Declares thin operations over the register map: a caller fills an init record, passes it with a
// peripheral pointer, and then enables the block with its Cmd function. Most constants are
// register fields already in position, so they can be ORed straight into a register, and a value
// from the wrong group would land in another field. The peripheral's clock has to be enabled
// through RCC before its registers are written. Clock set-up has its own order: start the
// oscillator and wait, set flash latency and bus dividers, start the PLL and wait for its flag,
// then switch the system clock.
typedef std::uint8_t u8;
typedef std::uint16_t u16;
typedef std::uint32_t u32;

// ---- RCC and FLASH ---------------------------------------------------------
#define RCC_HSE_OFF ((u32)0x00000000)
#define RCC_HSE_ON ((u32)0x00010000)
// This holds the bypass bit alone; RCC_HSEConfig adds the HSE enable bit itself.
#define RCC_HSE_Bypass ((u32)0x00040000)
#define RCC_PLLSource_HSI_Div2 ((u32)0x00000000)
#define RCC_PLLSource_HSE_Div1 ((u32)0x00010000)
// Two bits together: 0x10000 selects HSE as the PLL input and 0x20000 halves it.
#define RCC_PLLSource_HSE_Div2 ((u32)0x00030000)
#define RCC_PLLMul_2 ((u32)0x00000000)
// The field holds the factor minus 2 from bit 18 up: for 9 it is 7, and 7 << 18 is 0x1C0000. With
// an 8 MHz crystal this gives 72 MHz.
#define RCC_PLLMul_9 ((u32)0x001C0000)
#define RCC_PLLMul_16 ((u32)0x00380000)
#define RCC_SYSCLKSource_HSI ((u32)0x00000000)
#define RCC_SYSCLKSource_HSE ((u32)0x00000001)
#define RCC_SYSCLKSource_PLLCLK ((u32)0x00000002)
#define RCC_SYSCLK_Div1 ((u32)0x00000000)
#define RCC_SYSCLK_Div2 ((u32)0x00000080)
#define RCC_HCLK_Div1 ((u32)0x00000000)
// Positioned for the PCLK1 field; RCC_PCLK2Config shifts the same constants 3 bits further, so
// 0x400 becomes 0x2000.
#define RCC_HCLK_Div2 ((u32)0x00000400)
#define RCC_HCLK_Div4 ((u32)0x00000500)
#define RCC_PCLK2_Div2 ((u32)0x00000000)
#define RCC_PCLK2_Div4 ((u32)0x00004000)
// The ADC clock may not exceed 14 MHz on this chip: 72 MHz / 6 is 12 MHz, while / 4 would give 18
// MHz.
#define RCC_PCLK2_Div6 ((u32)0x00008000)
#define RCC_PCLK2_Div8 ((u32)0x0000C000)
// Flags: register (1 CR, 2 BDCR, 3 CSR) in bits 5..7, bit number in bits 0..4.
#define RCC_FLAG_HSIRDY ((u8)0x21)
// 0x31 is register 1 (0x31 >> 5) and bit 17 (0x31 & 0x1F), which is HSERDY in CR.
#define RCC_FLAG_HSERDY ((u8)0x31)
#define RCC_FLAG_PLLRDY ((u8)0x39)
#define RCC_AHBPeriph_DMA1 ((u32)0x00000001)
#define RCC_APB2Periph_AFIO ((u32)0x00000001)
#define RCC_APB2Periph_GPIOA ((u32)0x00000004)
#define RCC_APB2Periph_GPIOB ((u32)0x00000008)
#define RCC_APB2Periph_GPIOC ((u32)0x00000010)
#define RCC_APB2Periph_ADC1 ((u32)0x00000200)
#define RCC_APB2Periph_USART1 ((u32)0x00004000)
#define RCC_APB1Periph_TIM2 ((u32)0x00000001)
#define RCC_APB1Periph_TIM3 ((u32)0x00000002)
#define RCC_APB1Periph_SPI2 ((u32)0x00004000)
// How long the crystal may take to start before it is given up, in cycles of the
// internal 8 MHz oscillator: 20 ms, ten times the data sheet's typical start-up
// of 2 ms, and still well inside the 2 % accuracy of that oscillator.
#define HSEStartUp_TimeOut ((u32)160000)

struct RCC_ClocksTypeDef {
    // All in Hz, and a snapshot: fill the record again after a clock change. A timer on APB1 runs
    // at twice PCLK1 when the APB1 divider is not 1.
    u32 SYSCLK_Frequency, HCLK_Frequency, PCLK1_Frequency, PCLK2_Frequency, ADCCLK_Frequency;
};

// Selects HSI before it stops HSE and the PLL, because the hardware does not let the current
// system clock source be switched off.
void RCC_DeInit(void);
// Switches HSE off before applying the new setting, so call it while the system clock comes from
// elsewhere.
void RCC_HSEConfig(u32 RCC_HSE);
// The ready flag is read once more after the wait, so a crystal that starts just at the timeout
// still gives SUCCESS. The count assumes 8 MHz; at 72 MHz it would last only 2.2 ms.
ErrorStatus RCC_WaitForHSEStartUp(void);
// The hardware takes a new source and factor only while the PLL is off.
void RCC_PLLConfig(u32 RCC_PLLSource, u32 RCC_PLLMul);
void RCC_PLLCmd(FunctionalState NewState);
FlagStatus RCC_GetFlagStatus(u8 RCC_FLAG);
// This only requests the switch. Poll RCC_GetSYSCLKSource until the new source shows before
// relying on the new speed.
void RCC_SYSCLKConfig(u32 RCC_SYSCLKSource);
// Returns the SWS bits unshifted, 0 for HSI, 4 for HSE and 8 for the PLL, so the result does not
// compare equal to the RCC_SYSCLKSource constants for HSE and PLL.
u8 RCC_GetSYSCLKSource(void);
void RCC_HCLKConfig(u32 RCC_SYSCLK);
// APB1 is limited to 36 MHz, so with HCLK at 72 MHz the divider must be at least 2 before the
// switch.
void RCC_PCLK1Config(u32 RCC_HCLK);
void RCC_PCLK2Config(u32 RCC_HCLK);
void RCC_ADCCLKConfig(u32 RCC_PCLK2);
void RCC_AHBPeriphClockCmd(u32 RCC_AHBPeriph, FunctionalState NewState);
void RCC_APB1PeriphClockCmd(u32 RCC_APB1Periph, FunctionalState NewState);
void RCC_APB2PeriphClockCmd(u32 RCC_APB2Periph, FunctionalState NewState);
// Calculates from CFGR and assumes an 8 MHz crystal; nothing is measured. With HSE times 9, HCLK
// undivided, PCLK1 halved, PCLK2 undivided and ADC divided by 6, it reports 72, 72, 36, 72 and 12
// MHz.
void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks);

#define FLASH_Latency_0 ((u32)0x00000000)
#define FLASH_Latency_1 ((u32)0x00000001)
#define FLASH_Latency_2 ((u32)0x00000002)
#define FLASH_PrefetchBuffer_Enable ((u32)0x00000010)
#define FLASH_PrefetchBuffer_Disable ((u32)0x00000000)
// Flash needs one wait state above 24 MHz and two above 48 MHz. Raise the latency before speeding
// the clock up and lower it only after slowing down, or instruction fetches can fail.
void FLASH_SetLatency(u32 FLASH_Latency);
void FLASH_PrefetchBufferCmd(u32 FLASH_PrefetchBuffer);

// ---- NVIC and SysTick ------------------------------------------------------
#define NVIC_VectTab_RAM ((u32)0x20000000)
#define NVIC_VectTab_FLASH ((u32)0x08000000)
#define NVIC_PriorityGroup_0 ((u32)0x700)
#define NVIC_PriorityGroup_1 ((u32)0x600)
// Group n leaves n bits for pre-emption: 0x700 - 0x500 is 0x200, hence 2 bits here.
#define NVIC_PriorityGroup_2 ((u32)0x500)
#define NVIC_PriorityGroup_3 ((u32)0x400)
#define NVIC_PriorityGroup_4 ((u32)0x300)
// System handlers by the index of their priority byte in SHPR1..3.
#define SystemHandler_MemoryManage ((u32)0)
#define SystemHandler_BusFault ((u32)1)
#define SystemHandler_UsageFault ((u32)2)
#define SystemHandler_SVCall ((u32)7)
#define SystemHandler_DebugMonitor ((u32)8)
#define SystemHandler_PSV ((u32)10)
// The index is the exception number minus 4, here 15 - 4. Index 11 selects SHPR3 and its top byte.
#define SystemHandler_SysTick ((u32)11)
// An AND mask that clears bit 2, whereas SysTick_CLKSource_HCLK is an OR mask that sets it. The
// counter's Disable and Enable values pair up in the same way.
#define SysTick_CLKSource_HCLK_Div8 ((u32)0xFFFFFFFB)
#define SysTick_CLKSource_HCLK ((u32)0x00000004)
#define SysTick_Counter_Disable ((u32)0xFFFFFFFE)
#define SysTick_Counter_Enable ((u32)0x00000001)
#define SysTick_Counter_Clear ((u32)0x00000000)

void NVIC_SetVectorTable(u32 NVIC_VectTab, u32 Offset);
// Call this before NVIC_SystemHandlerPriorityConfig, which reads the split back to place its two
// priorities.
void NVIC_PriorityGroupConfig(u32 NVIC_PriorityGroup);
void NVIC_SystemHandlerPriorityConfig(u32 SystemHandler, u8 SystemHandlerPreemptionPriority,
                                      u8 SystemHandlerSubPriority);
void SysTick_CLKSourceConfig(u32 SysTick_CLKSource);
// The counter passes through 0, so the period is Reload + 1 clocks: 71999 gives 1 ms at 72 MHz.
// The register has 24 bits.
void SysTick_SetReload(u32 Reload);
void SysTick_CounterCmd(u32 SysTick_Counter);
void SysTick_ITConfig(FunctionalState NewState);

// ---- GPIO ------------------------------------------------------------------
typedef enum { GPIO_Speed_10MHz = 1, GPIO_Speed_2MHz, GPIO_Speed_50MHz } GPIOSpeed_TypeDef;
// The low four bits go into the pin's configuration field. Bit 4 marks an output, for which
// GPIO_Init adds the speed. IPD and IPU share the field value 8, and their upper bits only tell
// GPIO_Init which way to pull.
typedef enum {
    GPIO_Mode_AIN = 0x0,
    GPIO_Mode_IN_FLOATING = 0x04,
    GPIO_Mode_IPD = 0x28,
    GPIO_Mode_IPU = 0x48,
    GPIO_Mode_Out_OD = 0x14,
    GPIO_Mode_Out_PP = 0x10,
    GPIO_Mode_AF_OD = 0x1C,
    GPIO_Mode_AF_PP = 0x18
} GPIOMode_TypeDef;
struct GPIO_InitTypeDef {
    // A mask, so several pins can be given the same mode in one call.
    u16 GPIO_Pin;
    // Ignored for input and analogue modes.
    GPIOSpeed_TypeDef GPIO_Speed;
    GPIOMode_TypeDef GPIO_Mode;
};
#define GPIO_Pin_0 ((u16)0x0001)
#define GPIO_Pin_1 ((u16)0x0002)
#define GPIO_Pin_2 ((u16)0x0004)
#define GPIO_Pin_3 ((u16)0x0008)
#define GPIO_Pin_4 ((u16)0x0010)
#define GPIO_Pin_5 ((u16)0x0020)
#define GPIO_Pin_6 ((u16)0x0040)
#define GPIO_Pin_7 ((u16)0x0080)
#define GPIO_Pin_8 ((u16)0x0100)
#define GPIO_Pin_9 ((u16)0x0200)
#define GPIO_Pin_10 ((u16)0x0400)
#define GPIO_Pin_11 ((u16)0x0800)
#define GPIO_Pin_12 ((u16)0x1000)
#define GPIO_Pin_13 ((u16)0x2000)
#define GPIO_Pin_14 ((u16)0x4000)
#define GPIO_Pin_15 ((u16)0x8000)
#define GPIO_Pin_All ((u16)0xFFFF)

void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct);
void GPIO_SetBits(GPIO_TypeDef* GPIOx, u16 GPIO_Pin);
void GPIO_ResetBits(GPIO_TypeDef* GPIOx, u16 GPIO_Pin);

// ---- USART -----------------------------------------------------------------
struct USART_InitTypeDef {
    u32 USART_BaudRate;
    // On this USART the parity bit is part of the word, so 8 data bits with parity need the 9-bit
    // length.
    u16 USART_WordLength, USART_StopBits, USART_Parity, USART_Mode, USART_HardwareFlowControl;
};
struct USART_ClockInitTypeDef {
    u16 USART_Clock, USART_CPOL, USART_CPHA, USART_LastBit;
};
#define USART_WordLength_8b ((u16)0x0000)
#define USART_WordLength_9b ((u16)0x1000)
#define USART_StopBits_1 ((u16)0x0000)
#define USART_StopBits_2 ((u16)0x2000)
#define USART_Parity_No ((u16)0x0000)
#define USART_Parity_Even ((u16)0x0400)
// Parity enable (0x400) plus odd selection (0x200).
#define USART_Parity_Odd ((u16)0x0600)
#define USART_Mode_Rx ((u16)0x0004)
#define USART_Mode_Tx ((u16)0x0008)
#define USART_HardwareFlowControl_None ((u16)0x0000)
#define USART_Clock_Disable ((u16)0x0000)
#define USART_Clock_Enable ((u16)0x0800)
#define USART_CPOL_Low ((u16)0x0000)
#define USART_CPOL_High ((u16)0x0400)
#define USART_CPHA_1Edge ((u16)0x0000)
#define USART_CPHA_2Edge ((u16)0x0200)
#define USART_LastBit_Disable ((u16)0x0000)
#define USART_LastBit_Enable ((u16)0x0100)
#define USART_FLAG_RXNE ((u16)0x0020)
#define USART_FLAG_TC ((u16)0x0040)
#define USART_FLAG_TXE ((u16)0x0080)

void USART_Init(USART_TypeDef* USARTx, USART_InitTypeDef* USART_InitStruct);
void USART_ClockInit(USART_TypeDef* USARTx, USART_ClockInitTypeDef* USART_ClockInitStruct);
void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState);
void USART_SendData(USART_TypeDef* USARTx, u16 Data);
// Wait for TXE before writing the next word, and for TC before switching off the transmitter or
// its clock.
FlagStatus USART_GetFlagStatus(USART_TypeDef* USARTx, u16 USART_FLAG);

// ---- SPI -------------------------------------------------------------------
struct SPI_InitTypeDef {
    u16 SPI_Direction, SPI_Mode, SPI_DataSize, SPI_CPOL, SPI_CPHA, SPI_NSS, SPI_BaudRatePrescaler,
        SPI_FirstBit, SPI_CRCPolynomial;
};
#define SPI_Direction_2Lines_FullDuplex ((u16)0x0000)
// MSTR plus SSI. With software NSS, SSI holds the internal select high; if it were low, the
// hardware would report a mode fault and drop out of master mode.
#define SPI_Mode_Master ((u16)0x0104)
#define SPI_Mode_Slave ((u16)0x0000)
#define SPI_DataSize_8b ((u16)0x0000)
#define SPI_DataSize_16b ((u16)0x0800)
#define SPI_CPOL_Low ((u16)0x0000)
#define SPI_CPOL_High ((u16)0x0002)
#define SPI_CPHA_1Edge ((u16)0x0000)
#define SPI_CPHA_2Edge ((u16)0x0001)
#define SPI_NSS_Soft ((u16)0x0200)
#define SPI_NSS_Hard ((u16)0x0000)
#define SPI_BaudRatePrescaler_2 ((u16)0x0000)
// The field holds n in bits 3 to 5 and divides by 2 to the power n + 1: 0x38 is 7, hence 256.
#define SPI_BaudRatePrescaler_256 ((u16)0x0038)
#define SPI_FirstBit_MSB ((u16)0x0000)
#define SPI_FirstBit_LSB ((u16)0x0080)
#define SPI_I2S_FLAG_RXNE ((u16)0x0001)
#define SPI_I2S_FLAG_TXE ((u16)0x0002)
#define SPI_I2S_FLAG_BSY ((u16)0x0080)

void SPI_Init(SPI_TypeDef* SPIx, SPI_InitTypeDef* SPI_InitStruct);
void SPI_Cmd(SPI_TypeDef* SPIx, FunctionalState NewState);
// TXE rises while the last word is still shifting out, so BSY must also be clear before a slave is
// deselected.
FlagStatus SPI_I2S_GetFlagStatus(SPI_TypeDef* SPIx, u16 SPI_I2S_FLAG);
void SPI_I2S_SendData(SPI_TypeDef* SPIx, u16 Data);
// In full duplex each word sent also brings one in; reading it clears RXNE, even when the data is
// not wanted.
u16 SPI_I2S_ReceiveData(SPI_TypeDef* SPIx);

// ---- ADC and DMA -----------------------------------------------------------
struct ADC_InitTypeDef {
    u32 ADC_Mode;
    FunctionalState ADC_ScanConvMode;
    FunctionalState ADC_ContinuousConvMode;
    u32 ADC_ExternalTrigConv;
    u32 ADC_DataAlign;
    // From 1 to 16; ADC_Init stores the count minus 1.
    u8 ADC_NbrOfChannel;
};
#define ADC_Mode_Independent ((u32)0x00000000)
// Selects software start as the trigger, the setting ADC_SoftwareStartConvCmd depends on.
#define ADC_ExternalTrigConv_None ((u32)0x000E0000)
#define ADC_DataAlign_Right ((u32)0x00000000)
#define ADC_DataAlign_Left ((u32)0x00000800)
#define ADC_Channel_0 ((u8)0x00)
#define ADC_Channel_2 ((u8)0x02)
#define ADC_Channel_3 ((u8)0x03)
#define ADC_Channel_4 ((u8)0x04)
#define ADC_Channel_5 ((u8)0x05)
#define ADC_Channel_8 ((u8)0x08)
#define ADC_Channel_9 ((u8)0x09)
// Channels 16 and 17 are the temperature sensor and the internal reference; both need
// ADC_TempSensorVrefintCmd.
#define ADC_Channel_16 ((u8)0x10)
#define ADC_Channel_17 ((u8)0x11)
#define ADC_SampleTime_1Cycles5 ((u8)0x00)
#define ADC_SampleTime_7Cycles5 ((u8)0x01)
#define ADC_SampleTime_13Cycles5 ((u8)0x02)
#define ADC_SampleTime_28Cycles5 ((u8)0x03)
#define ADC_SampleTime_41Cycles5 ((u8)0x04)
#define ADC_SampleTime_55Cycles5 ((u8)0x05)
#define ADC_SampleTime_71Cycles5 ((u8)0x06)
// A conversion adds 12.5 cycles to the sample time: 239.5 + 12.5 is 252 cycles, or 21 us at 12
// MHz.
#define ADC_SampleTime_239Cycles5 ((u8)0x07)

void ADC_Init(ADC_TypeDef* ADCx, ADC_InitTypeDef* ADC_InitStruct);
void ADC_RegularChannelConfig(ADC_TypeDef* ADCx, u8 ADC_Channel, u8 Rank, u8 ADC_SampleTime);
void ADC_TempSensorVrefintCmd(FunctionalState NewState);
void ADC_DMACmd(ADC_TypeDef* ADCx, FunctionalState NewState);
void ADC_Cmd(ADC_TypeDef* ADCx, FunctionalState NewState);
// With the converter powered up, reset the calibration and poll until its status is RESET, then
// start calibration and poll likewise before converting.
void ADC_ResetCalibration(ADC_TypeDef* ADCx);
FlagStatus ADC_GetResetCalibrationStatus(ADC_TypeDef* ADCx);
void ADC_StartCalibration(ADC_TypeDef* ADCx);
FlagStatus ADC_GetCalibrationStatus(ADC_TypeDef* ADCx);
void ADC_SoftwareStartConvCmd(ADC_TypeDef* ADCx, FunctionalState NewState);

struct DMA_InitTypeDef {
    // Addresses are pointer-wide: 32 bits on the chip, and wide enough for host RAM.
    std::uintptr_t DMA_PeripheralBaseAddr;
    std::uintptr_t DMA_MemoryBaseAddr;
    // DMA_BufferSize counts transfers, not bytes: 9 half-words fill 18 bytes. The count register
    // holds at most 65535.
    u32 DMA_DIR, DMA_BufferSize, DMA_PeripheralInc, DMA_MemoryInc, DMA_PeripheralDataSize,
        DMA_MemoryDataSize, DMA_Mode, DMA_Priority, DMA_M2M;
};
#define DMA_DIR_PeripheralDST ((u32)0x00000010)
#define DMA_DIR_PeripheralSRC ((u32)0x00000000)
#define DMA_PeripheralInc_Enable ((u32)0x00000040)
#define DMA_PeripheralInc_Disable ((u32)0x00000000)
#define DMA_MemoryInc_Enable ((u32)0x00000080)
#define DMA_MemoryInc_Disable ((u32)0x00000000)
#define DMA_PeripheralDataSize_HalfWord ((u32)0x00000100)
#define DMA_MemoryDataSize_HalfWord ((u32)0x00000400)
// At the end the hardware reloads the count and start addresses and carries on, so the buffer is
// overwritten continually.
#define DMA_Mode_Circular ((u32)0x00000020)
#define DMA_Mode_Normal ((u32)0x00000000)
#define DMA_Priority_Low ((u32)0x00000000)
#define DMA_Priority_High ((u32)0x00002000)
#define DMA_M2M_Disable ((u32)0x00000000)

void DMA_DeInit(DMA_Channel_TypeDef* DMAy_Channelx);
void DMA_Init(DMA_Channel_TypeDef* DMAy_Channelx, DMA_InitTypeDef* DMA_InitStruct);
void DMA_Cmd(DMA_Channel_TypeDef* DMAy_Channelx, FunctionalState NewState);

// ---- TIM -------------------------------------------------------------------
struct TIM_TimeBaseInitTypeDef {
    // The hardware divides by PSC + 1 and ARR + 1: register values 71 and 999 turn 72 MHz into 1
    // kHz.
    u16 TIM_Period, TIM_Prescaler, TIM_ClockDivision, TIM_CounterMode;
};
struct TIM_OCInitTypeDef {
    u16 TIM_OCMode, TIM_OutputState, TIM_Pulse, TIM_OCPolarity;
};
#define TIM_CKD_DIV1 ((u16)0x0000)
#define TIM_CounterMode_Up ((u16)0x0000)
#define TIM_OCMode_Timing ((u16)0x0000)
// When counting up, PWM1 is active while the count is below the compare value; PWM2 is the
// inverse.
#define TIM_OCMode_PWM1 ((u16)0x0060)
#define TIM_OCMode_PWM2 ((u16)0x0070)
#define TIM_OutputState_Disable ((u16)0x0000)
#define TIM_OutputState_Enable ((u16)0x0001)
#define TIM_OCPolarity_High ((u16)0x0000)
#define TIM_OCPolarity_Low ((u16)0x0002)
// With preload a new compare value waits for the next update event, so the running pulse is not
// cut short.
#define TIM_OCPreload_Enable ((u16)0x0008)
#define TIM_OCPreload_Disable ((u16)0x0000)

void TIM_TimeBaseInit(TIM_TypeDef* TIMx, TIM_TimeBaseInitTypeDef* TIM_TimeBaseInitStruct);
void TIM_OC1Init(TIM_TypeDef* TIMx, TIM_OCInitTypeDef* TIM_OCInitStruct);
void TIM_OC2Init(TIM_TypeDef* TIMx, TIM_OCInitTypeDef* TIM_OCInitStruct);
void TIM_OC1PreloadConfig(TIM_TypeDef* TIMx, u16 TIM_OCPreload);
void TIM_OC2PreloadConfig(TIM_TypeDef* TIMx, u16 TIM_OCPreload);
void TIM_ARRPreloadConfig(TIM_TypeDef* TIMx, FunctionalState NewState);
void TIM_Cmd(TIM_TypeDef* TIMx, FunctionalState NewState);
