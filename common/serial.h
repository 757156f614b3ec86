// Character output to USART1 and the formatted lines of the log.
#pragma once

#include <stdio.h>

#include "Charger.h"

// fputc (declared by stdio.h) is retargeted: it sends the low byte of ch, waits
// until it has left, and returns ch; every stream goes to USART1.

// Formatted output in the printf manner: %d with an optional width (%4d), %c,
// %s and %%; everything else is literal text. LogPrintf sends the text
// character by character through fputc; FormatText writes it, terminated, into
// buf (callers size buf for the longest line they format).
void LogPrintf(const char* format, ...);
void FormatText(char* buf, const char* format, ...);

// USART1 at 115200 baud, 8 data bits, 1 stop bit, no parity, receiver and
// transmitter on, no flow control, then switched on; its clock must be on.
void OpenLogPort(void);

// The four banner lines both images send at start-up.
void PrintBanner(void);
