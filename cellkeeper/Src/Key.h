// Keypad scan and the menu navigation.
#pragma once

#include "Charger.h"

extern INT8U menu_ptr, para_ptr, bit_ptr;
extern INT8U KeyDly[10];
extern const INT16U bit_val[5];  // editor step of each digit under the cursor

INT8U ReadKey(void);
void process_key(INT8U keycode);
