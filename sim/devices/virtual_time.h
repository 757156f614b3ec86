// Virtual time of the board, counted in cycles of a 72 MHz reference clock: one
// unit is a core cycle at full speed, and every clock of the chip (8 MHz
// oscillators, the 36 MHz APB1 bus, the 9 MHz ADC clock) is a whole number of
// units, so time stays exact integer arithmetic.
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>
#include <string>

namespace sim {

using Duration = std::chrono::duration<std::int64_t, std::ratio<1, 72'000'000>>;

inline constexpr std::int64_t kReferenceHz = 72'000'000;

// Seconds as a double, for reports and plots.
inline double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// "12.345678 s" with microsecond resolution, for messages and logs.
std::string format_time(Duration d);

}  // namespace sim
