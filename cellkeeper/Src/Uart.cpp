#include "Uart.h"

#include "Charger.h"

void InitUart(void) {
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_USART1, ENABLE);

    // Only the synchronous clock pin is concerned, and it is not used.
    USART_ClockInitTypeDef clockInit;
    clockInit.USART_Clock = USART_Clock_Disable;
    clockInit.USART_CPOL = USART_CPOL_Low;
    clockInit.USART_CPHA = USART_CPHA_2Edge;
    clockInit.USART_LastBit = USART_LastBit_Disable;
    USART_ClockInit(USART1, &clockInit);

    USART_InitTypeDef init;
    init.USART_BaudRate = 115200;
    init.USART_WordLength = USART_WordLength_8b;
    init.USART_StopBits = USART_StopBits_1;
    init.USART_Parity = USART_Parity_No;
    init.USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
    init.USART_HardwareFlowControl = USART_HardwareFlowControl_None;
    USART_Init(USART1, &init);

    USART_Cmd(USART1, ENABLE);
}
