#include "host_image.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

// The linker marks the bounds of the image's gathered sections; weak, so that a
// program without an image links too (and has no state to keep).
extern "C" __attribute__((weak)) unsigned char __start_fwstate_data[], __stop_fwstate_data[];
extern "C" __attribute__((weak)) unsigned char __start_fwstate_bss[], __stop_fwstate_bss[];

namespace sim::host_image {

namespace {

struct Region {
    unsigned char* begin;
    unsigned char* end;
    std::vector<unsigned char> load_time;
};

struct State {
    Region data{__start_fwstate_data, __stop_fwstate_data, {}};
    Region bss{__start_fwstate_bss, __stop_fwstate_bss, {}};
    bool taken = false;
};

State& state() {
    static State the_state;
    return the_state;
}

// The regions hold the sanitizer's red zones between the image's variables; the
// copy reads and writes them too, so it runs without the sanitizer's checks and
// byte by byte (no library memcpy, which the sanitizer would check).
__attribute__((no_sanitize("address", "undefined"))) void copy(volatile unsigned char* to,
                                                               const volatile unsigned char* from,
                                                               std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
}

void take(Region& r) {
    if (r.begin == nullptr || r.end <= r.begin) return;
    r.load_time.resize(static_cast<std::size_t>(r.end - r.begin));
    copy(r.load_time.data(), r.begin, r.load_time.size());
}

void put_back(const Region& r) {
    if (!r.load_time.empty()) copy(r.begin, r.load_time.data(), r.load_time.size());
}

}  // namespace

bool has_state() {
    const State& s = state();
    return (s.data.begin != nullptr && s.data.end > s.data.begin) ||
           (s.bss.begin != nullptr && s.bss.end > s.bss.begin);
}

void take_load_time_state() {
    State& s = state();
    if (s.taken) return;
    take(s.data);
    take(s.bss);
    s.taken = true;
}

void restore_load_time_state() {
    State& s = state();
    if (!s.taken) {
        std::fputs("host image: its state was put back before it was kept\n", stderr);
        std::abort();
    }
    put_back(s.data);
    put_back(s.bss);
}

}  // namespace sim::host_image
