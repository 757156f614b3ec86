// General-purpose I/O ports.
#include "stm32f10x_lib.h"

// Configures port pins through the 4-bit fields of CRL (pins 0 to 7) and CRH (pins 8 to 15), and
// drives them through the set and reset registers. Pin 13 is half 1, pin 5: mask 0x2000, field
// shift 20.
void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct) {
    u32 config = (u32)GPIO_InitStruct->GPIO_Mode & 0x0Fu;
    if (((u32)GPIO_InitStruct->GPIO_Mode & 0x10u) != 0) config |= (u32)GPIO_InitStruct->GPIO_Speed;

    for (u32 half = 0; half < 2; ++half) {
        reg32& cr = half == 0 ? GPIOx->CRL : GPIOx->CRH;
        u32 value = cr;
        bool touched = false;
        for (u32 pin = 0; pin < 8; ++pin) {
            const u32 mask = 1u << (pin + 8 * half);
            if ((GPIO_InitStruct->GPIO_Pin & mask) == 0) continue;
            value &= ~(0xFu << (pin * 4));
            value |= config << (pin * 4);
            // Pull-up or pull-down is chosen by the output latch of an input pin.
            if (GPIO_InitStruct->GPIO_Mode == GPIO_Mode_IPD) GPIOx->BRR = mask;
            if (GPIO_InitStruct->GPIO_Mode == GPIO_Mode_IPU) GPIOx->BSRR = mask;
            touched = true;
        }
        // One write per register changes its selected pins together, and a half with none selected
        // is not written.
        if (touched) cr = value;
    }
}

// A single write with no read, so an interrupt changing other pins of the port cannot be undone.
void GPIO_SetBits(GPIO_TypeDef* GPIOx, u16 GPIO_Pin) { GPIOx->BSRR = GPIO_Pin; }

void GPIO_ResetBits(GPIO_TypeDef* GPIOx, u16 GPIO_Pin) { GPIOx->BRR = GPIO_Pin; }
