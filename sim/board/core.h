// What the board needs of the processor that runs the image, whichever it is:
// the host compile on a fiber (host_core.h) or the shipped ELF on the emulated
// Cortex-M3 (arm_core.h). The board owns time and the devices; a core runs the
// image until the board asks it to stop, takes the exceptions the board raises,
// and lets the board and the tools into the image's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sim {

class Core {
public:
    Core() = default;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    virtual ~Core() = default;

    // Runs the image from where it stopped (from reset the first time) until the
    // board asks it to stop: its deadline, a condition met, a fault.
    virtual void run() = 0;
    // Stops the image at the next point the core can: false when no image code
    // is running that could stop (host code calling the image directly).
    virtual bool request_stop() = 0;
    // An exception line raised: 15 is SysTick, 14 PendSV.
    virtual void raise(int exception) = 0;
    // A true reset of the image: its own start-up from the reset vector, with RAM
    // as it was.
    virtual void reset() = 0;
    // The supply went away: RAM reads 0 when it comes back (its contents are
    // undefined on the chip; 0 keeps runs the same).
    virtual void clear_memory() = 0;
    // Whether image code that runs now was called by host code directly, outside
    // a run (a test driving a driver): such a call cannot be restarted.
    virtual bool image_called_from_host() const = 0;

    // The image's memory at an address of the core's own address space (a guest
    // address on the ARM core, a host address inside the image on the host
    // core): false when the range is not the image's memory.
    virtual bool read_memory(std::uint64_t address, void* out, std::size_t size) const = 0;
    virtual bool write_memory(std::uint64_t address, const void* in, std::size_t size) = 0;
    // A variable or function of the image by its (mangled) name.
    struct Symbol {
        std::uint64_t address;
        std::size_t size;  // 0 when unknown
    };
    virtual std::optional<Symbol> symbol(std::string_view name) const = 0;
};

}  // namespace sim
