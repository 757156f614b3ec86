// The libFuzzer target on the shipped image: each input is decoded as for the
// host compile's target (scenario.h) and run by the same runner under the same
// watch (run.h), on the board's ARM core executing the ARM tree's cellkeeper
// ELF. Every board loads the image afresh, so nothing needs putting back
// between inputs. The image runs inside the emulator, where the compiler's
// coverage cannot see it: the core counts its control flow, block to block, into
// libFuzzer's extra counters instead.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "run.h"

namespace {

// libFuzzer reads every counter in this section as coverage, and clears them
// before each input.
__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t image_edges[1 << 16];

// CELLKEEPER_SHIPPED_IMAGE names another ELF (a branch's image, say).
std::string image_path() {
    const char* chosen = std::getenv("CELLKEEPER_SHIPPED_IMAGE");
    return chosen != nullptr ? chosen : SHIPPED_IMAGE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string image = image_path();
    fuzz::Scenario scenario = fuzz::decode({data, size});
    // The shipped image's start-up code clears its tick counter, which therefore
    // cannot start near its wrap: such an input runs from a counter of 0.
    scenario.near_tick_wrap = false;
    const fuzz::Outcome out = fuzz::run(
        scenario, {.image = image, .started = [](sim::Board& board) {
                       board.arm_core()->count_edges(std::span<std::uint8_t>(image_edges));
                   }});
    if (!out.ok()) {
        std::fprintf(stderr, "\n==== invariant broken on the shipped image: %s\n==== scenario:\n%s",
                     out.failure->c_str(), fuzz::describe(scenario).c_str());
        std::abort();
    }
    return 0;
}
