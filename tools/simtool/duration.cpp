/*
 * Turns a written time into a count of the board's clock ticks, and such a count back into the
 * text of the logs. The parser walks the text once, taking pairs of number and unit and adding
 * them up in seconds as a double; just the finished sum is held against the limit and rounded to
 * ticks. A refusal gives nullopt and leaves its reason through fail(), which skips the text when
 * the caller passed no string for it.
 */
#include "duration.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace simtool {

namespace {

struct Unit {
    std::string_view name;
    double seconds;
};

// Names are matched whole and with their case, so "m" (minutes) cannot catch the start of "ms".
constexpr std::array<Unit, 12> kUnits{{{"us", 1e-6},
                                       {"µs", 1e-6},
                                       {"ms", 1e-3},
                                       {"s", 1},
                                       {"sec", 1},
                                       {"min", 60},
                                       {"m", 60},
                                       {"h", 3600},
                                       {"hour", 3600},
                                       {"hours", 3600},
                                       {"d", 86400},
                                       {"day", 86400}}};

bool fail(std::string* why, const char* reason) {
    if (why != nullptr) *why = reason;
    return false;
}

}  // namespace

std::optional<sim::Duration> parse_duration(std::string_view text, std::string* why) {
    double total = 0;
    bool any = false;
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    };
    skip_space();
    while (i < text.size()) {
        // Tested before each number, as from_chars would accept the sign: "1 h -5 min" is refused
        // here.
        if (text[i] == '-') {
            fail(why, "a time cannot be negative");
            return std::nullopt;
        }
        double value = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
        // from_chars also reads "inf" and "nan" as numbers, hence the test for a finite value.
        if (ec != std::errc{} || !std::isfinite(value)) {
            fail(why,
                 "expected a number followed by a unit (us, ms, s, min, h), e.g. \"500 ms\", \"90 "
                 "s\", \"8 h\"");
            return std::nullopt;
        }
        i = static_cast<std::size_t>(end - text.data());
        skip_space();
        // A unit ends at a space, a digit or a point, so "1h30min" needs no spaces: 3600 s, then
        // 30 x 60 = 1800 s, 5400 s in all.
        std::size_t unit_end = i;
        while (unit_end < text.size() &&
               !std::isspace(static_cast<unsigned char>(text[unit_end])) &&
               !std::isdigit(static_cast<unsigned char>(text[unit_end])) && text[unit_end] != '.')
            ++unit_end;
        const std::string_view unit = text.substr(i, unit_end - i);
        const Unit* found = nullptr;
        for (const auto& u : kUnits)
            if (u.name == unit) found = &u;
        if (found == nullptr) {
            fail(why,
                 unit.empty()
                     ? "a number needs its unit (us, ms, s, min, h), e.g. \"90 s\""
                     : "unknown unit: use us, ms, s, min or h, e.g. \"500 ms\", \"90 s\", \"8 h\"");
            return std::nullopt;
        }
        total += value * found->seconds;
        any = true;
        i = unit_end;
        skip_space();
    }
    // Empty or blank text never enters the loop.
    if (!any) {
        fail(why, "empty time: write e.g. \"500 ms\", \"90 s\", \"8 h\"");
        return std::nullopt;
    }
    const auto longest = std::chrono::duration<double>(kLongestRun).count();
    // Must come before the conversion to an integer: a sum too large for 64 bits, infinity
    // included, stops here.
    if (total > longest) {
        fail(why, "longer than the 1000 h that a scenario may span");
        return std::nullopt;
    }
    // Rounded to the board's clock: 1/72 us is the finest step there is.
    return sim::Duration(static_cast<std::int64_t>(std::llround(total * sim::kReferenceHz)));
}

std::string stamp(sim::Duration t) { return sim::format_time(t); }

}  // namespace simtool
