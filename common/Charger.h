// Board header of the charger: integer types, pin macros, key codes and LED modes.
#pragma once

#include <cstdint>

#include "stm32f10x_lib.h"

typedef std::uint8_t INT8U;
typedef std::int8_t INT8S;
typedef std::uint16_t INT16U;
typedef std::int16_t INT16S;
typedef std::uint32_t INT32U;
typedef std::int32_t INT32S;

// Single-pin masks.
#define GP0 ((INT16U)0x0001)
#define GP1 ((INT16U)0x0002)
#define GP2 ((INT16U)0x0004)
#define GP3 ((INT16U)0x0008)
#define GP4 ((INT16U)0x0010)
#define GP5 ((INT16U)0x0020)
#define GP6 ((INT16U)0x0040)
#define GP7 ((INT16U)0x0080)
#define GP8 ((INT16U)0x0100)
#define GP9 ((INT16U)0x0200)
#define GP10 ((INT16U)0x0400)
#define GP11 ((INT16U)0x0800)
#define GP12 ((INT16U)0x1000)
#define GP13 ((INT16U)0x2000)
#define GP14 ((INT16U)0x4000)
#define GP15 ((INT16U)0x8000)
#define GPAll ((INT16U)0xFFFF)

// LED elements light at a low level: On writes BRR, Off writes BSRR.
#define Led1On (GPIOB->BRR = GP2)
#define Led1Off (GPIOB->BSRR = GP2)
#define Led1Flash (GPIOB->ODR ^= GP2)
#define Led2On (GPIOB->BRR = GP10)
#define Led2Off (GPIOB->BSRR = GP10)
#define Led2Flash (GPIOB->ODR ^= GP10)
#define Led3On (GPIOA->BRR = GP8)
#define Led3Off (GPIOA->BSRR = GP8)
#define Led3Flash (GPIOA->ODR ^= GP8)
#define Led4On (GPIOB->BRR = GP6)
#define Led4Off (GPIOB->BSRR = GP6)
#define Led4Flash (GPIOB->ODR ^= GP6)

// The backlight lights at a high level.
#define LcdBacklightOn (GPIOB->BSRR = GP9)
#define LcdBacklightOff (GPIOB->BRR = GP9)
#define LcdBacklightFlash (GPIOB->ODR ^= GP9)

// Keypad rows (outputs) and columns (inputs with pull-up).
#define Row0_0 (GPIOB->BRR = GP8)
#define Row0_1 (GPIOB->BSRR = GP8)
#define Row1_0 (GPIOB->BRR = GP5)
#define Row1_1 (GPIOB->BSRR = GP5)
#define Col0 (GPIOC->IDR & GP13)
#define Col1 (GPIOC->IDR & GP14)
#define Col2 (GPIOC->IDR & GP15)

// Key codes; 0 means no key.
#define KEY_ESC 4
#define KEY_ENTER 5
#define KEY_RIGHT 6
#define KEY_LEFT 7
#define KEY_DN 8
#define KEY_UP 9

// LED modes of a bay.
#define AllOff 0
#define RedOn 1
#define GreenOn 2
#define RedFlash10HZ 3
#define GreenFlash10HZ 4
#define OrangeOn 5
