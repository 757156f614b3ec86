// The ARM core's stores into its own RAM, served by the core instead of the
// engine.
//
// Debian's Unicorn 2.0.1 keeps every RAM page marked "not dirty" for good, so
// each store the translated code makes leaves its inline path for the engine's
// store helper, which takes locks, allocates and looks for translated code to
// drop: some 300 ns a store against 1 ns a load. The helpers are exported
// symbols of the library that its translated code reaches through relocations,
// so a definition of the same name in the program comes first: this module
// defines them, writes a store that lands in the running core's RAM straight
// into it, and hands every other store (peripherals, flash, nothing, an
// unaligned one, a store into RAM that holds translated code) to the engine's
// own helper, which then drops the code that store rewrites.
//
// That is sound for one build of the library only, whose helpers' signatures and
// duties are known. On any other build (another build id, another version, or a
// program that does not put these definitions first) every store takes the
// engine's own path, and the first core to start says so once on stderr.
#pragma once

#include <cstdint>
#include <string>

namespace sim::engine_stores {

// What the store path knows about the engine it runs on.
struct EngineBuild {
    std::string build_id;             // the library's GNU build id, hex; empty if it has none
    std::string version;              // as uc_version() gives it, "2.0.1"
    bool helpers_interposed = false;  // the engine's store helpers are this module's
};

enum class Path { Fast, Plain };
struct Verdict {
    Path path = Path::Plain;
    std::string message;  // why the plain path, for the one line on stderr; empty on Fast
};

// The build this process runs on, and the verdict for it.
EngineBuild this_engine();
Verdict judge(const EngineBuild& build);
// This process's verdict, judged once; a Plain verdict is told on stderr once.
const Verdict& verdict();

// The plain path for every core from now on (tests compare both paths).
void force_plain(bool plain);
bool fast_path_active();

// The RAM of the core that runs now. Stores into a chunk that holds translated
// code go to the engine.
struct Ram {
    static constexpr unsigned kChunkShift = 6;  // 64-byte chunks
    std::uint8_t* host = nullptr;
    std::uint32_t base = 0;
    std::uint32_t size = 0;
    const std::uint64_t* code_chunks = nullptr;  // one bit per chunk

    // The engine's CPU state, as its store helpers are given it (the first store
    // on the fast path records it): the core may read and write r0-r15 there
    // once it has checked that they are its first sixteen words.
    void* engine_state = nullptr;
};

// While one exists (around the engine's run), stores into ram are served on the
// fast path if the verdict allows; nests.
class Serving {
public:
    explicit Serving(Ram& ram);
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
    ~Serving();

private:
    Ram* previous_;
};

}  // namespace sim::engine_stores
