// Direct memory access controller 1.
#include "stm32f10x_lib.h"

// Sets up a DMA channel in three steps: clear it, load it from an init record, then enable it. The
// order matters because the hardware takes a new count and addresses only while the channel is
// off, which is why the enable bit is cleared first here.
void DMA_DeInit(DMA_Channel_TypeDef* DMAy_Channelx) {
    DMAy_Channelx->CCR &= ~dma_bits::CCR_EN;
    DMAy_Channelx->CCR = 0;
    DMAy_Channelx->CNDTR = 0;
    DMAy_Channelx->CPAR = 0;
    DMAy_Channelx->CMAR = 0;
    if (DMAy_Channelx == DMA1_Channel1) DMA1->IFCR = 0x0000000Fu;  // channel 1 flags
}

void DMA_Init(DMA_Channel_TypeDef* DMAy_Channelx, DMA_InitTypeDef* DMA_InitStruct) {
    u32 ccr = DMAy_Channelx->CCR;
    // Clears bits 4 to 14, the fields the record supplies; the enable bit and the interrupt
    // enables in bits 0 to 3 survive.
    ccr &= 0xFFFF800Fu;
    DMAy_Channelx->CCR = ccr | DMA_InitStruct->DMA_DIR | DMA_InitStruct->DMA_Mode |
                         DMA_InitStruct->DMA_PeripheralInc | DMA_InitStruct->DMA_MemoryInc |
                         DMA_InitStruct->DMA_PeripheralDataSize |
                         DMA_InitStruct->DMA_MemoryDataSize | DMA_InitStruct->DMA_Priority |
                         DMA_InitStruct->DMA_M2M;
    DMAy_Channelx->CNDTR = DMA_InitStruct->DMA_BufferSize;
    DMAy_Channelx->CPAR = DMA_InitStruct->DMA_PeripheralBaseAddr;
    DMAy_Channelx->CMAR = DMA_InitStruct->DMA_MemoryBaseAddr;
}

void DMA_Cmd(DMA_Channel_TypeDef* DMAy_Channelx, FunctionalState NewState) {
    if (NewState != DISABLE) {
        DMAy_Channelx->CCR |= dma_bits::CCR_EN;
    } else {
        DMAy_Channelx->CCR &= ~dma_bits::CCR_EN;
    }
}
