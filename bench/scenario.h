// A benchmark scenario: builds its board, runs the image, and says how much
// virtual time it covered. Scenarios register themselves from their own files.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "board.h"

namespace bench {

struct Scenario {
    std::string name;
    // Runs the scenario on a fresh board; returns the virtual time it covered.
    std::function<sim::Duration()> run;
    // Minutes rather than seconds: run only when named.
    bool long_run = false;
};

std::vector<Scenario>& scenarios();

struct Register {
    Register(std::string name, std::function<sim::Duration()> run, bool long_run = false) {
        scenarios().push_back({std::move(name), std::move(run), long_run});
    }
};

}  // namespace bench
