// USART1, the serial event log.
#pragma once

void InitUart(void);
