// The fake core behind the GDB server, as a program for real gdb to attach to:
//   fake-gdb-target PORT [--wait] [--instructions N] [--fault-at ADDR] [--fault-signal SIG]
// Exit code 0 when the run reached its end, 2 when it ended by the fault, 3 killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "fake_core.h"
#include "gdb_server.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: fake-gdb-target PORT [--wait] [--instructions N] [--fault-at ADDR] "
                     "[--fault-signal SIG]\n");
        return 64;
    }
    const int port = std::atoi(argv[1]);
    bool wait = false;
    fake::Options options;
    for (int i = 2; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--wait") == 0) {
            wait = true;
        } else if (std::strcmp(argv[i], "--instructions") == 0 && has_value) {
            options.instructions = std::strtoll(argv[++i], nullptr, 0);
        } else if (std::strcmp(argv[i], "--fault-at") == 0 && has_value) {
            options.fault_at = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (std::strcmp(argv[i], "--fault-signal") == 0 && has_value) {
            options.fault_signal = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "fake-gdb-target: unknown argument %s\n", argv[i]);
            return 64;
        }
    }
    try {
        const auto server = sim::start_gdb_server(port, wait);
        fake::Core core(options);
        const fake::End end = core.run(*server);
        const char* how = end == fake::End::Finished  ? "finished"
                          : end == fake::End::Faulted ? "faulted"
                                                      : "killed";
        std::printf("fake core: %s after %lld instructions\n", how,
                    static_cast<long long>(core.executed()));
        return end == fake::End::Finished ? 0 : end == fake::End::Faulted ? 2 : 3;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
