/*
 * Turns a finished board run into Value Change Dump text. write_vcd first gathers variables and
 * timed changes from the enabled sources, then writes the header, then sorts the changes by time
 * and writes those that alter a value. Changes refer to variables by their index in one shared
 * list, so that list may only grow while sources are being read. The small helpers format values
 * as the strings that are later compared and printed.
 */
#include "vcd.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

#include "board_view.h"
#include "netlist.h"

namespace simtool {

namespace {

struct Var {
    std::string scope;
    std::string name;
    std::string kind;  // "wire" or "real"
    int width = 1;
    // Stays empty until all sources are read; changes use the index instead.
    std::string id;
};

struct Change {
    long long time;
    std::size_t var;
    std::string value;  // "0", "1", "z", "b101", "r0.5"
};

// Writes n in base 94, least significant digit first: 0 gives "!", 93 gives "~", 94 gives "!"
// followed by a double quote. Distinct indices give distinct identifiers.
std::string identifier(std::size_t n) {
    // Printable ASCII 33..126, as short as possible.
    std::string id;
    do {
        id.push_back(static_cast<char>(33 + n % 94));
        n /= 94;
    } while (n > 0);
    return id;
}

std::string binary(unsigned value) {
    std::string bits;
    // The body runs once even for 0, giving "b0", the same text as the initial value in the dump;
    // 6 gives "b110".
    do {
        bits.insert(bits.begin(), static_cast<char>('0' + (value & 1u)));
        value >>= 1;
    } while (value != 0);
    return "b" + bits;
}

std::string real(double value) {
    char text[32];
    // Duties that agree to six significant digits become the same text, so the later comparison
    // treats them as unchanged.
    std::snprintf(text, sizeof text, "r%.6g", value);
    return text;
}

}  // namespace

char level_char(sim::Level level) {
    switch (level) {
        case sim::Level::Low: return '0';
        case sim::Level::High: return '1';
        case sim::Level::Z: return 'z';
    }
    return 'x';
}

// Adds half a nanosecond and lets the cast truncate: 1.6 ns becomes 2.1, then 2. This rounds to
// nearest only for times from zero up.
long long vcd_time(sim::Duration t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::duration<double, std::nano>(t) +
               std::chrono::duration<double, std::nano>(0.5))
        .count();
}

void write_vcd(std::ostream& out, sim::Board& board, const VcdOptions& options) {
    std::vector<Var> vars;
    std::vector<Change> changes;
    std::map<std::string, std::size_t> pin_var;
    auto var_for_pin = [&](const std::string& name) {
        // The size is taken before the push, so a new name maps to the slot it is about to fill.
        auto [it, added] = pin_var.try_emplace(name, vars.size());
        if (added) vars.push_back({"gpio", name, "wire", 1, ""});
        return it->second;
    };

    if (options.pins) {
        for (const auto& event : board.pin_history()) {
            changes.push_back({vcd_time(event.time), var_for_pin(event.pin.name()),
                               std::string(1, level_char(event.level))});
        }
    }
    // An index no variable can have, meaning there is no serial line.
    std::size_t serial_var = ~std::size_t{0};
    if (options.serial_line && !board.usart1().bytes().empty()) {
        // The USART's frames: start bit, eight data bits LSB first, stop bit.
        const std::size_t tx = var_for_pin(sim::netlist::kSerialTx.name());
        serial_var = tx;
        for (const auto& byte : board.usart1().bytes()) {
            // A frame is ten equal bits. For 0x41 the levels are 0, then 1 0 0 0 0 0 1 0, then 1.
            const auto bit = (byte.end - byte.start) / 10;
            for (int i = 0; i < 10; ++i) {
                const bool high = i == 0   ? false
                                  : i == 9 ? true
                                           : ((byte.value >> (i - 1)) & 1u) != 0;
                changes.push_back({vcd_time(byte.start + bit * i), tx, high ? "1" : "0"});
            }
        }
    }
    if (options.pwm) {
        for (int bay = 0; bay < 2; ++bay) {
            for (const bool charge : {true, false}) {
                const auto history = pwm_history(board, charge, bay);
                if (history.empty()) continue;
                const std::string base =
                    std::string(charge ? "charge" : "discharge") + std::to_string(bay);
                // The duty is addressed as compare + 1, so these two pushes must stay adjacent and
                // in this order.
                const std::size_t compare = vars.size();
                vars.push_back({"pwm", base + "_compare", "wire", 16, ""});
                vars.push_back({"pwm", base + "_duty", "real", 64, ""});
                for (const auto& e : history) {
                    changes.push_back({vcd_time(e.time), compare, binary(e.compare)});
                    changes.push_back({vcd_time(e.time), compare + 1, real(e.duty)});
                }
            }
        }
    }
    for (std::size_t i = 0; i < vars.size(); ++i) vars[i].id = identifier(i);

    out << "$date\n  (virtual time of the board; no wall-clock date)\n$end\n";
    out << "$version\n  cellkeeper-sim\n$end\n";
    out << "$timescale 1ns $end\n";
    out << "$scope module " << options.top << " $end\n";
    // These names must match the scope strings given to the variables; a variable with another
    // scope would never be declared.
    for (const std::string scope : {"gpio", "pwm"}) {
        bool open = false;
        for (const auto& v : vars) {
            if (v.scope != scope) continue;
            if (!open) out << "$scope module " << scope << " $end\n", open = true;
            out << "$var " << v.kind << " " << v.width << " " << v.id << " " << v.name << " $end\n";
        }
        if (open) out << "$upscope $end\n";
    }
    out << "$upscope $end\n$enddefinitions $end\n";

    // Stability keeps insertion order at equal times, which decides the value that wins: serial
    // bits are added after pin events, so they override them.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Change& a, const Change& b) { return a.time < b.time; });
    // At each time only the last value of a variable counts, and only if it differs.
    std::vector<std::string> current(vars.size());
    out << "#0\n$dumpvars\n";
    for (std::size_t i = 0; i < vars.size(); ++i) {
        current[i] = vars[i].kind == "real" ? "r0" : vars[i].width > 1 ? "b0" : "z";
        // A serial line idles at mark: a decoder needs that level before the
        // first start bit to find it.
        if (i == serial_var) current[i] = "1";
        out << current[i] << (vars[i].width > 1 || vars[i].kind == "real" ? " " : "") << vars[i].id
            << "\n";
    }
    out << "$end\n";
    std::size_t i = 0;
    // "#0" is already written, so changes at time 0 follow without a second time mark.
    long long written_time = 0;
    while (i < changes.size()) {
        const long long t = changes[i].time;
        // Only the last value of each variable at this time counts.
        std::vector<std::pair<std::size_t, const std::string*>> last;
        for (; i < changes.size() && changes[i].time == t; ++i) {
            auto it = std::find_if(last.begin(), last.end(),
                                   [&](const auto& p) { return p.first == changes[i].var; });
            if (it == last.end()) {
                last.emplace_back(changes[i].var, &changes[i].value);
            } else {
                it->second = &changes[i].value;
            }
        }
        // Each variable occurs once here, so the order follows the index and the pointers are
        // never compared.
        std::sort(last.begin(), last.end());
        bool header = false;
        for (const auto& [var, value_ptr] : last) {
            const std::string& value = *value_ptr;
            // A pulse that returns to its old level within one nanosecond leaves no trace.
            if (current[var] == value) continue;
            current[var] = value;
            // The time is written only with the first real change, so instants without one produce
            // no output.
            if (!header && t != written_time) out << "#" << t << "\n", written_time = t;
            header = true;
            // Vector and real values have a prefix letter and so at least two characters; they
            // need a space before the identifier, one-bit values take none.
            out << value << (value.size() > 1 ? " " : "") << vars[var].id << "\n";
        }
    }
}

}  // namespace simtool
