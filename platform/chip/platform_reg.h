// Chip side of the register map: registers are volatile words at their bus address.
#pragma once

#include <cstdint>

using reg32 = volatile std::uint32_t;

#define PERIPH_AT(type, address) (reinterpret_cast<type*>(address))
