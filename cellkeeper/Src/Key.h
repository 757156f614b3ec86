// Keypad scan and the menu navigation.
#pragma once

#include "Charger.h"

INT8U ReadKey(void);
void process_key(INT8U keycode);
