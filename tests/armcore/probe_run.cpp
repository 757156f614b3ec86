// Runs a probe image on the emulated core for the QEMU comparisons
// (qemu_reference_test.py): prints what the probe logged, where the core stands,
// its registers and how the run ended, one item a line.
//
//   armcore_probe_run IMAGE.elf MILLISECONDS [ADDRESS WORDS]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s IMAGE.elf MILLISECONDS [ADDRESS WORDS]\n", argv[0]);
        return 2;
    }
    sim::Board board(sim::BoardOptions{.image = argv[1]});
    board.run_for(std::chrono::milliseconds(std::atoi(argv[2])));
    const sim::ArmCore& core = *board.arm_core();
    const auto count = core.image().symbol("probe_log_count");
    const auto log = core.image().symbol("probe_log");
    std::uint32_t n = 0;
    if (count && log && core.read_memory(count->address, &n, 4) && n <= 64) {
        std::printf("log");
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t word = 0;
            core.read_memory(log->address + 4 * i, &word, 4);
            std::printf(" 0x%x", word);
        }
        std::printf("\n");
    }
    if (argc >= 5) {
        const auto address = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0));
        const int words = std::atoi(argv[4]);
        std::printf("memory");
        for (int i = 0; i < words; ++i) {
            std::uint32_t word = 0;
            core.read_memory(address + 4 * static_cast<std::uint32_t>(i), &word, 4);
            std::printf(" 0x%x", word);
        }
        std::printf("\n");
    }
    std::printf("pc 0x%x\n", core.pc());
    std::printf("fault %s\n", board.fault() ? board.fault()->c_str() : "");
    return 0;
}
