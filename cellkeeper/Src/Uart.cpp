#include "Uart.h"

#include "Charger.h"
#include "serial.h"

void InitUart(void) {
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_USART1, ENABLE);

    // Only the synchronous clock pin is concerned, and it is not used.
    USART_ClockInitTypeDef clockInit;
    clockInit.USART_Clock = USART_Clock_Disable;
    clockInit.USART_CPOL = USART_CPOL_Low;
    clockInit.USART_CPHA = USART_CPHA_2Edge;
    clockInit.USART_LastBit = USART_LastBit_Disable;
    USART_ClockInit(USART1, &clockInit);

    OpenLogPort();  // 115200 baud, divisor from the running clock
}
