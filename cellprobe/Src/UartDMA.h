// USART1 for the measurement report (transmitted character by character).
#pragma once

void InitUart(void);
