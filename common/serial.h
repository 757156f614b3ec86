// Character output to USART1 and the formatted lines of the log.
#pragma once

#include <stdio.h>

#include "Charger.h"

// Sends the low byte of ch and waits until it has left; every stream goes to USART1.
extern "C" int fputc(int ch, FILE* f);

// Formatted output in the printf manner: %d with an optional width (%4d), %c,
// %s and %%; everything else is literal text. LogPrintf sends the text
// character by character through fputc; FormatText writes it, terminated, into
// buf (callers size buf for the longest line they format).
void LogPrintf(const char* format, ...);
void FormatText(char* buf, const char* format, ...);

// The four banner lines both images send at start-up.
void PrintBanner(void);
