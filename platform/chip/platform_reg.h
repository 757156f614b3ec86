// Chip side of the register map: registers are volatile words at their bus address.
#pragma once

#include <cstdint>

using reg32 = volatile std::uint32_t;

// NOLINTNEXTLINE(bugprone-macro-parentheses): a type in a template argument takes no parentheses
#define PERIPH_AT(type, address) (reinterpret_cast<type*>(address))
