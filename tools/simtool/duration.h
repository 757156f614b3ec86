// Virtual times as people write them in scenarios and on the command line:
// "500 ms", "90 s", "1.5 h", "1 h 30 min".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "virtual_time.h"

namespace simtool {

// The longest span a scenario may name: far beyond any charge (the normal charge
// gives up after 16 hours), short enough that a typo ("80 h" for "80 s") that
// would keep a machine busy for days is refused.
inline constexpr sim::Duration kLongestRun = std::chrono::hours(1000);

// nullopt when the text is not a time; the reason goes to *why.
std::optional<sim::Duration> parse_duration(std::string_view text, std::string* why = nullptr);

// "12.345678 s", the form the logs use.
std::string stamp(sim::Duration t);

}  // namespace simtool
