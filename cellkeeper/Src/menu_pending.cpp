// Stand-in until the menu module lands; weak so that MENU.cpp's own definition wins.
#include "MENU.h"

__attribute__((weak)) INT8U func1_ptr;
