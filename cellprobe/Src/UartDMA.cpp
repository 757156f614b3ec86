#include "UartDMA.h"

#include "Charger.h"
#include "serial.h"

void InitUart(void) {
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_USART1, ENABLE);

    OpenLogPort();  // no clock set-up: the synchronous pin is left alone
}
