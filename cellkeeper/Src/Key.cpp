#include "Key.h"

INT8U ReadKey(void) { return 0; }

void process_key(INT8U keycode) { (void)keycode; }
