// Register bits as RM0008 (PM0056 for SysTick) places them, written out here.
// The device models and the peripheral library share platform/include/stm32f10x.h:
// a bit put in the wrong place there moves both together, and a test that took its
// bits from that header would follow them. These do not, so such a slip fails here.
#pragma once

#include <cstdint>

namespace manual {

namespace rcc {  // 7.3.1 RCC_CR, 7.3.2 RCC_CFGR
constexpr std::uint32_t CR_HSION = 0x00000001, CR_HSIRDY = 0x00000002, CR_HSEON = 0x00010000,
                        CR_HSERDY = 0x00020000, CR_HSEBYP = 0x00040000, CR_CSSON = 0x00080000,
                        CR_PLLON = 0x01000000, CR_PLLRDY = 0x02000000;
constexpr std::uint32_t CFGR_SW = 0x00000003, CFGR_SWS = 0x0000000C, CFGR_HPRE = 0x000000F0,
                        CFGR_PPRE1 = 0x00000700, CFGR_PPRE2 = 0x00003800, CFGR_ADCPRE = 0x0000C000,
                        CFGR_PLLSRC = 0x00010000, CFGR_PLLXTPRE = 0x00020000,
                        CFGR_PLLMUL = 0x003C0000;
}  // namespace rcc

namespace usart {  // 27.6.1 USART_SR, 27.6.4 USART_CR1
constexpr std::uint32_t SR_RXNE = 0x0020, SR_TC = 0x0040, SR_TXE = 0x0080;
constexpr std::uint32_t CR1_RE = 0x0004, CR1_TE = 0x0008, CR1_UE = 0x2000;
}  // namespace usart

namespace spi {  // 25.5.1 SPI_CR1, 25.5.3 SPI_SR
constexpr std::uint32_t CR1_CPHA = 0x0001, CR1_CPOL = 0x0002, CR1_MSTR = 0x0004, CR1_BR = 0x0038,
                        CR1_SPE = 0x0040, CR1_LSBFIRST = 0x0080, CR1_SSI = 0x0100, CR1_SSM = 0x0200,
                        CR1_DFF = 0x0800;
constexpr std::uint32_t SR_RXNE = 0x0001, SR_TXE = 0x0002, SR_BSY = 0x0080;
}  // namespace spi

namespace adc {  // 11.12.2 ADC_CR1, 11.12.3 ADC_CR2
constexpr std::uint32_t CR1_SCAN = 0x00000100;
constexpr std::uint32_t CR2_ADON = 0x00000001, CR2_CONT = 0x00000002, CR2_CAL = 0x00000004,
                        CR2_RSTCAL = 0x00000008, CR2_DMA = 0x00000100, CR2_ALIGN = 0x00000800,
                        CR2_EXTSEL = 0x000E0000, CR2_EXTTRIG = 0x00100000, CR2_SWSTART = 0x00400000,
                        CR2_TSVREFE = 0x00800000;
}  // namespace adc

namespace dma {  // 13.4.3 DMA_CCRx
constexpr std::uint32_t CCR_EN = 0x0001, CCR_DIR = 0x0010, CCR_CIRC = 0x0020, CCR_PINC = 0x0040,
                        CCR_MINC = 0x0080, CCR_PSIZE = 0x0300, CCR_MSIZE = 0x0C00, CCR_PL = 0x3000,
                        CCR_MEM2MEM = 0x4000;
}  // namespace dma

namespace tim {  // 15.4.1 TIMx_CR1, 15.4.6 TIMx_EGR, 15.4.7 TIMx_CCMR1, 15.4.9 TIMx_CCER
constexpr std::uint32_t CR1_CEN = 0x0001, CR1_DIR = 0x0010, CR1_CMS = 0x0060, CR1_ARPE = 0x0080,
                        CR1_CKD = 0x0300;
constexpr std::uint32_t EGR_UG = 0x0001;
constexpr std::uint32_t CCMR1_CC1S = 0x0003, CCMR1_OC1PE = 0x0008, CCMR1_OC1M = 0x0070,
                        CCMR1_CC2S = 0x0300, CCMR1_OC2PE = 0x0800, CCMR1_OC2M = 0x7000;
constexpr std::uint32_t CCER_CC1E = 0x0001, CCER_CC1P = 0x0002, CCER_CC2E = 0x0010,
                        CCER_CC2P = 0x0020;
}  // namespace tim

namespace systick {  // PM0056 4.5.1 STK_CTRL
constexpr std::uint32_t CTRL_ENABLE = 0x00000001, CTRL_TICKINT = 0x00000002,
                        CTRL_CLKSOURCE = 0x00000004, CTRL_COUNTFLAG = 0x00010000;
}  // namespace systick

}  // namespace manual
