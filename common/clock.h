// Clock tree and interrupt controller set-up shared by both images.
#pragma once

#include "Charger.h"

extern ErrorStatus HSEStartUpStatus;

void RCC_Configuration(void);
void NVIC_Configuration(void);
