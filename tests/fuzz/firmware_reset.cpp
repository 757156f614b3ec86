#include "firmware_reset.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "board.h"

// The linker gathers the renamed .data and .bss of the image's archive, and only
// those, into these two sections and marks their bounds.
extern "C" unsigned char __start_fwstate_data[], __stop_fwstate_data[];
extern "C" unsigned char __start_fwstate_bss[], __stop_fwstate_bss[];

namespace fuzz {

namespace {

struct Region {
    unsigned char* begin;
    unsigned char* end;
    std::vector<unsigned char> load_time;
};

struct Image {
    Region data{__start_fwstate_data, __stop_fwstate_data, {}};
    Region bss{__start_fwstate_bss, __stop_fwstate_bss, {}};
    bool taken = false;
};

Image& image() {
    static Image the_image;
    return the_image;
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
    r.load_time.resize(static_cast<std::size_t>(r.end - r.begin));
    copy(r.load_time.data(), r.begin, r.load_time.size());
}

void put_back(const Region& r) { copy(r.begin, r.load_time.data(), r.load_time.size()); }

}  // namespace

void snapshot_firmware() {
    Image& im = image();
    if (im.taken) return;
    if (im.data.end <= im.data.begin && im.bss.end <= im.bss.begin) {
        std::fputs("snapshot_firmware: the image's state sections are empty\n", stderr);
        std::abort();
    }
    take(im.data);
    take(im.bss);
    im.taken = true;
}

void reset_firmware() {
    Image& im = image();
    if (!im.taken) {
        std::fputs("reset_firmware before snapshot_firmware\n", stderr);
        std::abort();
    }
    put_back(im.data);
    put_back(im.bss);
    sim::Board::allow_another_board();
}

}  // namespace fuzz
