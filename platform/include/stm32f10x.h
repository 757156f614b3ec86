// Register map of the STM32F10x parts this board uses, written from the reference
// manual's memory map. Every register is a `reg32`: on the chip a volatile word at
// its bus address, on the host a proxy that the virtual board serves
// (see platform_reg.h of each target).
#pragma once

#include <cstdint>

#include "platform_reg.h"

// Describes each peripheral as a struct of consecutive 32-bit registers, gives each block a bus
// address, and joins the two through PERIPH_AT, so the library can write RCC->CR on either target.
// Member order is the address map: the register at index n lies at byte offset 4n, so a member may
// not be moved or dropped, even an unused one. The bit constants at the end are already shifted
// into place and can be tested or combined directly.
typedef enum { RESET = 0, SET = !RESET } FlagStatus, ITStatus;
typedef enum { DISABLE = 0, ENABLE = !DISABLE } FunctionalState;
// ERROR is 0 and SUCCESS is 1, so a result tests true on success, unlike C functions that return 0
// for it.
typedef enum { ERROR = 0, SUCCESS = !ERROR } ErrorStatus;

struct RCC_TypeDef {
    reg32 CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR, BDCR, CSR;
};
struct FLASH_TypeDef {
    // RESERVED fills the gap at 0x18 so that OBR falls on 0x1C.
    reg32 ACR, KEYR, OPTKEYR, SR, CR, AR, RESERVED, OBR, WRPR;
};
struct GPIO_TypeDef {
    // Writing 1 bits to BSRR sets pins and to BRR clears them, while 0 bits leave pins alone. That
    // avoids a read-modify-write of ODR, which could undo a change made by an interrupt in
    // between.
    reg32 CRL, CRH, IDR, ODR, BSRR, BRR, LCKR;
};
struct USART_TypeDef {
    reg32 SR, DR, BRR, CR1, CR2, CR3, GTPR;
};
struct SPI_TypeDef {
    reg32 CR1, CR2, SR, DR, CRCPR, RXCRCR, TXCRCR, I2SCFGR, I2SPR;
};
struct ADC_TypeDef {
    // The numbering runs backwards: SQR3 holds ranks 1 to 6 and SQR1 the last ones, just as SMPR2
    // holds the low channels.
    reg32 SR, CR1, CR2, SMPR1, SMPR2, JOFR1, JOFR2, JOFR3, JOFR4, HTR, LTR, SQR1, SQR2, SQR3, JSQR,
        JDR1, JDR2, JDR3, JDR4, DR;
};
struct DMA_TypeDef {
    reg32 ISR, IFCR;
};
struct DMA_Channel_TypeDef {
    // The hardware spaces channels 0x14 bytes apart, but this struct is 0x10 bytes long on the
    // chip, so stepping the pointer does not reach the next channel.
    reg32 CCR, CNDTR, CPAR, CMAR;
};
struct TIM_TypeDef {
    // TIM2 and TIM3 have no RCR or BDTR; the members keep the later offsets right.
    reg32 CR1, CR2, SMCR, DIER, SR, EGR, CCMR1, CCMR2, CCER, CNT, PSC, ARR, RCR, CCR1, CCR2, CCR3,
        CCR4, BDTR, DCR, DMAR;
};
struct IWDG_TypeDef {
    reg32 KR, PR, RLR, SR;
};
struct SysTick_TypeDef {
    // Reading CTRL clears its COUNTFLAG bit, so one elapsed period can be seen by one read.
    reg32 CTRL, LOAD, VAL, CALIB;
};
struct SCB_TypeDef {
    reg32 CPUID, ICSR, VTOR, AIRCR, SCR, CCR, SHPR1, SHPR2, SHPR3, SHCSR, CFSR, HFSR, DFSR, MMFAR,
        BFAR, AFSR;
};

// Bus addresses.
constexpr std::uint32_t PERIPH_BASE = 0x40000000;
// Offsets below 0x10000 are on APB1, those from 0x10000 on APB2 and those from 0x20000 on AHB. The
// bus decides which clock and which RCC enable register apply.
constexpr std::uint32_t TIM2_BASE = PERIPH_BASE + 0x0000;
constexpr std::uint32_t TIM3_BASE = PERIPH_BASE + 0x0400;
constexpr std::uint32_t IWDG_BASE = PERIPH_BASE + 0x3000;
constexpr std::uint32_t SPI2_BASE = PERIPH_BASE + 0x3800;
constexpr std::uint32_t GPIOA_BASE = PERIPH_BASE + 0x10800;
constexpr std::uint32_t GPIOB_BASE = PERIPH_BASE + 0x10C00;
constexpr std::uint32_t GPIOC_BASE = PERIPH_BASE + 0x11000;
constexpr std::uint32_t ADC1_BASE = PERIPH_BASE + 0x12400;
constexpr std::uint32_t USART1_BASE = PERIPH_BASE + 0x13800;
constexpr std::uint32_t DMA1_BASE = PERIPH_BASE + 0x20000;
// Channel 1 starts after ISR and IFCR, two words or 8 bytes.
constexpr std::uint32_t DMA1_Channel1_BASE = DMA1_BASE + 0x08;
constexpr std::uint32_t RCC_BASE = PERIPH_BASE + 0x21000;
constexpr std::uint32_t FLASH_R_BASE = PERIPH_BASE + 0x22000;
constexpr std::uint32_t SCS_BASE = 0xE000E000;
constexpr std::uint32_t SysTick_BASE = SCS_BASE + 0x0010;
constexpr std::uint32_t SCB_BASE = SCS_BASE + 0x0D00;
// This is the flash memory itself; its control registers are at FLASH_R_BASE.
constexpr std::uint32_t FLASH_BASE = 0x08000000;

#define RCC PERIPH_AT(RCC_TypeDef, RCC_BASE)
#define FLASH PERIPH_AT(FLASH_TypeDef, FLASH_R_BASE)
#define GPIOA PERIPH_AT(GPIO_TypeDef, GPIOA_BASE)
#define GPIOB PERIPH_AT(GPIO_TypeDef, GPIOB_BASE)
#define GPIOC PERIPH_AT(GPIO_TypeDef, GPIOC_BASE)
#define USART1 PERIPH_AT(USART_TypeDef, USART1_BASE)
#define SPI2 PERIPH_AT(SPI_TypeDef, SPI2_BASE)
#define ADC1 PERIPH_AT(ADC_TypeDef, ADC1_BASE)
#define DMA1 PERIPH_AT(DMA_TypeDef, DMA1_BASE)
#define DMA1_Channel1 PERIPH_AT(DMA_Channel_TypeDef, DMA1_Channel1_BASE)
#define TIM2 PERIPH_AT(TIM_TypeDef, TIM2_BASE)
#define TIM3 PERIPH_AT(TIM_TypeDef, TIM3_BASE)
#define IWDG PERIPH_AT(IWDG_TypeDef, IWDG_BASE)
#define SysTick PERIPH_AT(SysTick_TypeDef, SysTick_BASE)
#define SCB PERIPH_AT(SCB_TypeDef, SCB_BASE)

// Register bits the library and the board models share.
namespace rcc_bits {
constexpr std::uint32_t CR_HSION = 1u << 0, CR_HSIRDY = 1u << 1, CR_HSEON = 1u << 16,
                        CR_HSERDY = 1u << 17, CR_HSEBYP = 1u << 18, CR_CSSON = 1u << 19,
                        CR_PLLON = 1u << 24, CR_PLLRDY = 1u << 25;
// SW requests a clock and SWS, two bits higher, reports the one in use: the PLL is 2 in SW and
// reads back as 8 under the SWS mask.
constexpr std::uint32_t CFGR_SW = 0x3u, CFGR_SWS = 0xCu, CFGR_HPRE = 0xF0u, CFGR_PPRE1 = 0x700u,
                        CFGR_PPRE2 = 0x3800u, CFGR_ADCPRE = 0xC000u, CFGR_PLLSRC = 1u << 16,
                        CFGR_PLLXTPRE = 1u << 17, CFGR_PLLMUL = 0xFu << 18;
}  // namespace rcc_bits
namespace usart_bits {
// TXE means the data register can take another word; TC means the last frame has left the pin
// completely.
constexpr std::uint32_t SR_RXNE = 1u << 5, SR_TC = 1u << 6, SR_TXE = 1u << 7;
constexpr std::uint32_t CR1_RE = 1u << 2, CR1_TE = 1u << 3, CR1_UE = 1u << 13;
}  // namespace usart_bits
namespace spi_bits {
constexpr std::uint32_t CR1_CPHA = 1u << 0, CR1_CPOL = 1u << 1, CR1_MSTR = 1u << 2,
                        CR1_BR = 7u << 3, CR1_SPE = 1u << 6, CR1_LSBFIRST = 1u << 7,
                        CR1_SSI = 1u << 8, CR1_SSM = 1u << 9, CR1_DFF = 1u << 11;
constexpr std::uint32_t SR_RXNE = 1u << 0, SR_TXE = 1u << 1, SR_BSY = 1u << 7;
}  // namespace spi_bits
namespace adc_bits {
constexpr std::uint32_t CR1_SCAN = 1u << 8;
constexpr std::uint32_t CR2_ADON = 1u << 0, CR2_CONT = 1u << 1, CR2_CAL = 1u << 2,
                        CR2_RSTCAL = 1u << 3, CR2_DMA = 1u << 8, CR2_ALIGN = 1u << 11,
                        CR2_EXTSEL = 7u << 17, CR2_EXTTRIG = 1u << 20, CR2_SWSTART = 1u << 22,
                        CR2_TSVREFE = 1u << 23;
}  // namespace adc_bits
namespace dma_bits {
constexpr std::uint32_t CCR_EN = 1u << 0, CCR_DIR = 1u << 4, CCR_CIRC = 1u << 5, CCR_PINC = 1u << 6,
                        CCR_MINC = 1u << 7, CCR_PSIZE = 3u << 8, CCR_MSIZE = 3u << 10,
                        CCR_PL = 3u << 12, CCR_MEM2MEM = 1u << 14;
}  // namespace dma_bits
namespace tim_bits {
constexpr std::uint32_t CR1_CEN = 1u << 0, CR1_DIR = 1u << 4, CR1_CMS = 3u << 5, CR1_ARPE = 1u << 7,
                        CR1_CKD = 3u << 8;
constexpr std::uint32_t EGR_UG = 1u << 0;
// Channel 2 repeats the channel 1 fields 8 bits higher, but in CCER only 4 bits higher.
constexpr std::uint32_t CCMR1_CC1S = 3u << 0, CCMR1_OC1PE = 1u << 3, CCMR1_OC1M = 7u << 4,
                        CCMR1_CC2S = 3u << 8, CCMR1_OC2PE = 1u << 11, CCMR1_OC2M = 7u << 12;
constexpr std::uint32_t CCER_CC1E = 1u << 0, CCER_CC1P = 1u << 1, CCER_CC2E = 1u << 4,
                        CCER_CC2P = 1u << 5;
}  // namespace tim_bits
namespace iwdg_bits {
constexpr std::uint32_t KR_ACCESS = 0x5555, KR_RELOAD = 0xAAAA, KR_START = 0xCCCC;
constexpr std::uint32_t PR_PR = 0x7u, RLR_RL = 0xFFFu;
constexpr std::uint32_t SR_PVU = 1u << 0, SR_RVU = 1u << 1;
}  // namespace iwdg_bits
namespace systick_bits {
constexpr std::uint32_t CTRL_ENABLE = 1u << 0, CTRL_TICKINT = 1u << 1, CTRL_CLKSOURCE = 1u << 2,
                        CTRL_COUNTFLAG = 1u << 16;
}  // namespace systick_bits
