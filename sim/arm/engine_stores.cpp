/*
 * Each exported helper at the end passes its width to store, which tries a direct write into the
 * served Ram and otherwise calls the library's helper of the same name. Two pieces of state choose
 * the route: serving, the thread's current Ram, set and restored by Serving, and fast, one flag
 * for the whole process. fast starts false and is raised only through verdict, force_plain or
 * Serving, so stores before that go to the engine. The verdict compares the running library's
 * build id, version and symbol resolution with what is known here.
 */
#include "engine_stores.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace sim::engine_stores {

namespace {

// Debian's libunicorn2 2.0.1.post1-1+b1 (amd64), whose helpers are
//   void helper_<le|ret>_st<b|w|l|q>_mmu_arm(CPUARMState*, target_ulong address,
//       uint<8|16|32|64>_t value, TCGMemOpIdx, uintptr_t return_address)
// and whose only work for a store into mapped RAM without memory hooks, beyond
// the store itself, is to drop translated code on the page.
constexpr const char* kKnownBuildId = "f439d3d09a3fefbcc7d4014bd3f67c12d55957e6";
constexpr const char* kKnownVersion = "2.0.1";

using StoreHelper = void (*)(void* env, std::uint64_t address, std::uint64_t value,
                             std::uint64_t oi, std::uintptr_t return_address);

// engine stays null until engine_helper first needs it.
struct Helper {
    const char* name;
    StoreHelper engine = nullptr;
};

// The order must match the entries of helpers, which is indexed by these values; kHelpers is their
// count.
enum HelperIndex { kByte, kHalf, kWord, kDouble, kHelpers };
Helper helpers[kHelpers] = {{"helper_ret_stb_mmu_arm"},
                            {"helper_le_stw_mmu_arm"},
                            {"helper_le_stl_mmu_arm"},
                            {"helper_le_stq_mmu_arm"}};

// Per thread, so a core running on one thread does not have its stores written into the Ram of a
// core on another.
thread_local Ram* serving = nullptr;
bool fast = false;  // the verdict and no force_plain

// The lookup result is cached in the table. A missing symbol aborts, since a store helper has no
// result through which to report failure and the store would be lost.
StoreHelper engine_helper(HelperIndex index) {
    Helper& helper = helpers[index];
    if (helper.engine == nullptr) {
        // RTLD_NEXT searches past the object that holds this code; a default search could find the
        // helper defined below, and store would call itself without end.
        helper.engine = reinterpret_cast<StoreHelper>(dlsym(RTLD_NEXT, helper.name));
        if (helper.engine == nullptr) {
            std::fprintf(stderr, "ARM core: the engine calls %s but does not define it\n",
                         helper.name);
            std::abort();
        }
    }
    return helper.engine;
}

// Returns true when the store is done; on false guest RAM is untouched and the caller must pass
// the store to the engine.
bool store_into_ram(void* env, std::uint64_t address, std::uint64_t value, unsigned size) {
    Ram* ram = serving;
    if (ram == nullptr || !fast) return false;
    // Recorded before the range checks, so even a store that then goes to the engine leaves the
    // state pointer behind.
    ram->engine_state = env;
    const auto guest = static_cast<std::uint32_t>(address);
    // An address below base wraps to a large offset, so one comparison rejects both sides: base
    // 0x20000000 and address 0x1FFFFFFC give 0xFFFFFFFC.
    const std::uint32_t offset = guest - ram->base;
    // The second test keeps the last byte inside: in a RAM of 0x1000 bytes, a word at offset 0xFFE
    // has only 2 bytes left. size must be a power of two for the mask to test alignment.
    if (offset >= ram->size || ram->size - offset < size || (guest & (size - 1)) != 0) return false;
    // A naturally aligned store of at most 8 bytes stays within one 64-byte chunk.
    const std::uint32_t chunk = offset >> Ram::kChunkShift;
    // Chunks are packed 64 to a word: offset 0x1048 is chunk 65, which is bit 1 of word 1.
    if ((ram->code_chunks[chunk / 64] >> (chunk % 64) & 1u) != 0) return false;
    // Only the low size bytes are copied, so whatever lies above a narrow value in the argument
    // does not matter.
    std::memcpy(ram->host + offset, &value, size);  // the host is little-endian too
    return true;
}

// size must be the width in bytes of the helper that index selects.
void store(HelperIndex index, unsigned size, void* env, std::uint64_t address, std::uint64_t value,
           std::uint64_t oi, std::uintptr_t return_address) {
    if (!store_into_ram(env, address, value, size))
        engine_helper(index)(env, address, value, oi, return_address);
}

// The GNU build id of the loaded object that holds symbol.
std::string build_id_of(const void* symbol) {
    // The callback is a plain function pointer and cannot capture, so the address sought and the
    // id found travel through its data argument.
    struct Search {
        std::uintptr_t symbol;
        std::string id;
    } search{reinterpret_cast<std::uintptr_t>(symbol), {}};
    dl_iterate_phdr(
        [](dl_phdr_info* object, std::size_t, void* data) {
            auto& s = *static_cast<Search*>(data);
            const auto segments = std::span(object->dlpi_phdr, object->dlpi_phnum);
            const bool holds = std::any_of(segments.begin(), segments.end(), [&](const auto& ph) {
                const std::uintptr_t first = object->dlpi_addr + ph.p_vaddr;
                return ph.p_type == PT_LOAD && s.symbol >= first && s.symbol - first < ph.p_memsz;
            });
            // Returning 0 moves on to the next loaded object; returning 1 ends the walk, with the
            // id left empty if the object has no build id note.
            if (!holds) return 0;
            for (const auto& ph : segments) {
                if (ph.p_type != PT_NOTE) continue;
                const auto* at =
                    reinterpret_cast<const unsigned char*>(object->dlpi_addr + ph.p_vaddr);
                const auto* end = at + ph.p_memsz;
                while (at + sizeof(ElfW(Nhdr)) <= end) {
                    ElfW(Nhdr) note{};
                    std::memcpy(&note, at, sizeof note);
                    const auto* name = at + sizeof note;
                    // Name and descriptor are each padded to 4 bytes in the note: a name of 4
                    // takes 4, one of 5 takes 8.
                    const auto* desc = name + ((note.n_namesz + 3) & ~3u);
                    // A descriptor that would run past the segment ends the scan of this segment
                    // only.
                    if (desc + note.n_descsz > end) break;
                    // The name size of 4 includes the terminating zero. The owner is checked as
                    // well because note types are numbered separately by each owner.
                    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
                        std::memcmp(name, "GNU", 4) == 0) {
                        static constexpr char kHex[] = "0123456789abcdef";
                        for (std::uint32_t b = 0; b < note.n_descsz; ++b) {
                            s.id += kHex[desc[b] >> 4];
                            s.id += kHex[desc[b] & 15];
                        }
                        return 1;
                    }
                    at = desc + ((note.n_descsz + 3) & ~3u);
                }
            }
            return 1;
        },
        &search);
    return search.id;
}

}  // namespace

EngineBuild this_engine() {
    EngineBuild build;
    build.build_id = build_id_of(reinterpret_cast<const void*>(&uc_open));
    unsigned major = 0, minor = 0;
    const unsigned full = uc_version(&major, &minor);
    // The third number sits in bits 8 to 15 of the packed result: 0x02000100 gives 1.
    build.version = std::to_string(major) + "." + std::to_string(minor) + "." +
                    std::to_string((full >> 8) & 0xFF);
    build.helpers_interposed = true;
    for (int i = 0; i < kHelpers; ++i) {
        // This finds the first definition in the global search order. It must lie in the same
        // loaded object as this_engine, for all four helpers; one mismatch makes the result false
        // for good.
        const void* first = dlsym(RTLD_DEFAULT, helpers[i].name);
        Dl_info mine{}, found{};
        build.helpers_interposed =
            build.helpers_interposed && first != nullptr && dladdr(first, &found) != 0 &&
            dladdr(reinterpret_cast<const void*>(&this_engine), &mine) != 0 &&
            found.dli_fbase == mine.dli_fbase;
    }
    return build;
}

// Works from its argument alone, so any build can be judged, not just the running one. The first
// test that fails supplies the message.
Verdict judge(const EngineBuild& build) {
    const auto plain = [&](const std::string& why) {
        return Verdict{Path::Plain, "ARM core: " + why +
                                        "; every store takes the engine's own path, "
                                        "which is slower"};
    };
    // A library without a build id fails here too, and is reported as "none".
    if (build.build_id != kKnownBuildId)
        return plain("the engine library (Unicorn " + build.version + ", build id " +
                     (build.build_id.empty() ? std::string("none") : build.build_id) +
                     ") is not the build whose store path this core knows");
    if (build.version != kKnownVersion)
        return plain("the engine library reports version " + build.version + ", not " +
                     kKnownVersion);
    if (!build.helpers_interposed)
        return plain("the engine's store helpers are not this program's");
    return Verdict{Path::Fast, {}};
}

const Verdict& verdict() {
    // Initialisation of a local static runs once even if several threads arrive together, which
    // keeps the message to a single line.
    static const Verdict once = [] {
        Verdict v = judge(this_engine());
        if (v.path == Path::Plain) std::fprintf(stderr, "%s\n", v.message.c_str());
        fast = v.path == Path::Fast;
        return v;
    }();
    return once;
}

namespace {
// Kept apart from fast because Serving recomputes fast at each run, and a forced choice has to
// survive that.
bool forced_plain = false;
}

// With plain true the && stops before verdict(), so nothing is judged or printed; with false this
// may be the call that judges the build.
void force_plain(bool plain) {
    forced_plain = plain;
    fast = !plain && verdict().path == Path::Fast;
}

bool fast_path_active() { return !forced_plain && verdict().path == Path::Fast; }

// Settling the verdict here keeps the loader lookups out of the store path, which then reads only
// two variables. ram must outlive this object.
Serving::Serving(Ram& ram) : previous_(serving) {
    fast = fast_path_active();
    serving = &ram;
}

// Restoring the saved pointer rather than null is what lets these nest; they must be destroyed in
// reverse order on the thread that made them.
Serving::~Serving() { serving = previous_; }

}  // namespace sim::engine_stores

// The engine's store helpers, in front of the library's own (see the header).
// Arguments pass through unchanged to the library's helper, whatever their width.
extern "C" {
void helper_ret_stb_mmu_arm(void* env, std::uint64_t address, std::uint64_t value, std::uint64_t oi,
                            std::uintptr_t return_address);
void helper_le_stw_mmu_arm(void* env, std::uint64_t address, std::uint64_t value, std::uint64_t oi,
                           std::uintptr_t return_address);
void helper_le_stl_mmu_arm(void* env, std::uint64_t address, std::uint64_t value, std::uint64_t oi,
                           std::uintptr_t return_address);
void helper_le_stq_mmu_arm(void* env, std::uint64_t address, std::uint64_t value, std::uint64_t oi,
                           std::uintptr_t return_address);

// Default visibility keeps the symbol exported even when the program is built with hidden symbols;
// otherwise the library's references could not bind to it. A byte passes the alignment test at any
// address.
__attribute__((visibility("default"))) void helper_ret_stb_mmu_arm(void* env, std::uint64_t address,
                                                                   std::uint64_t value,
                                                                   std::uint64_t oi,
                                                                   std::uintptr_t return_address) {
    sim::engine_stores::store(sim::engine_stores::kByte, 1, env, address, value, oi,
                              return_address);
}
__attribute__((visibility("default"))) void helper_le_stw_mmu_arm(void* env, std::uint64_t address,
                                                                  std::uint64_t value,
                                                                  std::uint64_t oi,
                                                                  std::uintptr_t return_address) {
    sim::engine_stores::store(sim::engine_stores::kHalf, 2, env, address, value, oi,
                              return_address);
}
__attribute__((visibility("default"))) void helper_le_stl_mmu_arm(void* env, std::uint64_t address,
                                                                  std::uint64_t value,
                                                                  std::uint64_t oi,
                                                                  std::uintptr_t return_address) {
    sim::engine_stores::store(sim::engine_stores::kWord, 4, env, address, value, oi,
                              return_address);
}
// Eight-byte alignment is required here, so a store to an address ending in 4 goes to the engine,
// although a word store there could be served.
__attribute__((visibility("default"))) void helper_le_stq_mmu_arm(void* env, std::uint64_t address,
                                                                  std::uint64_t value,
                                                                  std::uint64_t oi,
                                                                  std::uintptr_t return_address) {
    sim::engine_stores::store(sim::engine_stores::kDouble, 8, env, address, value, oi,
                              return_address);
}
}
