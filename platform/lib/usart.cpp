// Universal synchronous/asynchronous receiver-transmitter.
#include "stm32f10x_lib.h"

void USART_Init(USART_TypeDef* USARTx, USART_InitTypeDef* USART_InitStruct) {
    u32 cr2 = USARTx->CR2;
    USARTx->CR2 = (cr2 & ~0x3000u) | USART_InitStruct->USART_StopBits;

    u32 cr1 = USARTx->CR1;
    cr1 &= ~0x160Cu;  // M, PCE, PS, TE, RE
    USARTx->CR1 = cr1 | USART_InitStruct->USART_WordLength | USART_InitStruct->USART_Parity |
                  USART_InitStruct->USART_Mode;

    u32 cr3 = USARTx->CR3;
    USARTx->CR3 = (cr3 & ~0x0300u) | USART_InitStruct->USART_HardwareFlowControl;

    // The divisor comes from the bus clock that is running now, so the line keeps
    // its baud rate whichever oscillator drives the chip.
    RCC_ClocksTypeDef clocks;
    RCC_GetClocksFreq(&clocks);
    const u32 busHz = USARTx == USART1 ? clocks.PCLK2_Frequency : clocks.PCLK1_Frequency;
    const u32 divTimes100 = (25 * busHz) / (4 * USART_InitStruct->USART_BaudRate);
    const u32 mantissa = divTimes100 / 100;
    const u32 fraction = ((divTimes100 - 100 * mantissa) * 16 + 50) / 100;
    // A fraction that rounds up to 16 carries into the mantissa.
    USARTx->BRR = (mantissa << 4) + fraction;
}

void USART_ClockInit(USART_TypeDef* USARTx, USART_ClockInitTypeDef* USART_ClockInitStruct) {
    u32 cr2 = USARTx->CR2;
    cr2 &= ~0x0F00u;  // CLKEN, CPOL, CPHA, LBCL
    USARTx->CR2 = cr2 | USART_ClockInitStruct->USART_Clock | USART_ClockInitStruct->USART_CPOL |
                  USART_ClockInitStruct->USART_CPHA | USART_ClockInitStruct->USART_LastBit;
}

void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState) {
    if (NewState != DISABLE) {
        USARTx->CR1 |= usart_bits::CR1_UE;
    } else {
        USARTx->CR1 &= ~usart_bits::CR1_UE;
    }
}

void USART_SendData(USART_TypeDef* USARTx, u16 Data) { USARTx->DR = Data & 0x01FFu; }

FlagStatus USART_GetFlagStatus(USART_TypeDef* USARTx, u16 USART_FLAG) {
    return (USARTx->SR & USART_FLAG) != 0 ? SET : RESET;
}
