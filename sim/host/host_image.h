// A host image (the firmware compiled for the host, a shared object) loaded into
// this process by path, as the ARM core loads an ELF. The board knows the image
// only through the entry table of host_image_abi.h and by symbol name.
//
// Every board runs its own copy, with its own state. A second copy of a shared
// object cannot come from dlopen on the same file (it hands back the copy already
// loaded), so a board that finds every loaded copy in use loads a private one from
// an anonymous in-memory file. That keeps all copies in the one namespace with
// the one C library and the sanitizers' and libFuzzer's runtimes, which a copy in
// a namespace of its own (dlmopen) would not see: its coverage would be lost and
// a sanitized image would not load. The image is linked with -Bsymbolic, so each
// copy binds to its own state. Copies are never unloaded: a board that ends hands
// its copy back for the next, which starts it from its load-time state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host_image_abi.h"

namespace sim {

class LoadedHostImage;

class HostImage {
public:
    // A free copy of the image at `path`, its state as at load time; throws
    // std::runtime_error when the file is no host image.
    explicit HostImage(const std::string& path);
    HostImage(const HostImage&) = delete;
    HostImage& operator=(const HostImage&) = delete;
    ~HostImage();

    const HostImageEntry& entry() const;
    const std::string& path() const;
    // The image's writable state back to its load-time contents. Only while the
    // image is not running.
    void restore_state();

    struct Symbol {
        std::uint64_t address;
        std::size_t size;  // 0 when unknown
    };
    // A variable or function of this copy by its (mangled) name.
    std::optional<Symbol> symbol(std::string_view name) const;

    // The host image a board runs when it is given none: the one this program
    // links, if it links one (its own code then reaches the very copy the first
    // board runs), else the one set_default_path named.
    static std::string default_path();
    static void set_default_path(std::string path);

private:
    LoadedHostImage* copy_;
};

}  // namespace sim
