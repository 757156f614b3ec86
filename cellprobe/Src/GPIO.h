// Pins of the bench image: only the analogue inputs, the LED lines and the serial port.
#pragma once

void InitGpio(void);
