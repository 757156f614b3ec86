#include "MENU.h"

void display_menu(void) {}
