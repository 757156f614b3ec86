// Serial peripheral interface.
#include "stm32f10x_lib.h"

void SPI_Init(SPI_TypeDef* SPIx, SPI_InitTypeDef* SPI_InitStruct) {
    u32 cr1 = SPIx->CR1;
    // Clearing the rest first makes the fields ORed in next replace the old settings instead of
    // mixing with them; a port already enabled stays enabled.
    cr1 &= 0x3040u;  // keep CRCEN and SPE
    SPIx->CR1 = cr1 | SPI_InitStruct->SPI_Direction | SPI_InitStruct->SPI_Mode |
                SPI_InitStruct->SPI_DataSize | SPI_InitStruct->SPI_CPOL | SPI_InitStruct->SPI_CPHA |
                SPI_InitStruct->SPI_NSS | SPI_InitStruct->SPI_BaudRatePrescaler |
                SPI_InitStruct->SPI_FirstBit;
    SPIx->I2SCFGR &= ~0x0800u;  // SPI mode, not I2S
    SPIx->CRCPR = SPI_InitStruct->SPI_CRCPolynomial;
}

void SPI_Cmd(SPI_TypeDef* SPIx, FunctionalState NewState) {
    if (NewState != DISABLE) {
        SPIx->CR1 |= spi_bits::CR1_SPE;
    } else {
        SPIx->CR1 &= ~spi_bits::CR1_SPE;
    }
}

FlagStatus SPI_I2S_GetFlagStatus(SPI_TypeDef* SPIx, u16 SPI_I2S_FLAG) {
    // With several flags in the mask, one set bit is enough for SET.
    return (SPIx->SR & SPI_I2S_FLAG) != 0 ? SET : RESET;
}

// Does not wait: TXE must be set beforehand, or a frame still in the buffer is overwritten.
void SPI_I2S_SendData(SPI_TypeDef* SPIx, u16 Data) { SPIx->DR = Data; }

u16 SPI_I2S_ReceiveData(SPI_TypeDef* SPIx) { return (u16)SPIx->DR; }
