// The libFuzzer target: each input is decoded into a scenario (scenario.h) and
// run on a fresh board, whose copy of the image starts from its load-time state.
// A broken invariant prints what broke and the decoded
// scenario, then aborts, so that libFuzzer keeps the input as a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::Scenario scenario = fuzz::decode({data, size});
    const fuzz::Outcome out = fuzz::run(scenario);
    if (!out.ok()) {
        std::fprintf(stderr, "\n==== invariant broken: %s\n==== scenario:\n%s",
                     out.failure->c_str(), fuzz::describe(scenario).c_str());
        std::abort();
    }
    return 0;
}
