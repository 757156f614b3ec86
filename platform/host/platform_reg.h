// Host side of the register map. A register is a proxy object placed in a host
// window that mirrors the chip's bus addresses; every read and write goes to the
// virtual board, which finds the device from the proxy's address. The proxy keeps
// the chip's 4-byte layout, so register offsets match the reference manual.
#pragma once

#include <cstdint>

#include "host_image_abi.h"

namespace host_bus {
// Windows that stand for the peripheral region (0x40000000 on) and the system
// control space (0xE000E000 on), each copy of the image its own.
inline constexpr std::uint32_t kPeriphBase = HOST_IMAGE_PERIPH_BASE;
inline constexpr std::uint32_t kPeriphSize = HOST_IMAGE_PERIPH_SIZE;
inline constexpr std::uint32_t kScsBase = HOST_IMAGE_SCS_BASE;
inline constexpr std::uint32_t kScsSize = HOST_IMAGE_SCS_SIZE;
extern unsigned char periph_window[kPeriphSize];
extern unsigned char scs_window[kScsSize];

// Served by the board that attached this copy of the image (host_image_entry.cpp).
// Values are pointer-wide so that a DMA memory address of host RAM survives the
// trip through CMAR.
std::uintptr_t read(const void* reg);
void write(void* reg, std::uintptr_t value);

inline void* map(std::uint32_t address) {
    if (address >= kScsBase) return scs_window + (address - kScsBase);
    return periph_window + (address - kPeriphBase);
}
}  // namespace host_bus

class HostReg {
public:
    HostReg() = default;
    HostReg(const HostReg&) = delete;
    HostReg& operator=(const HostReg& other) {
        return *this = static_cast<std::uintptr_t>(other.get());
    }
    HostReg& operator=(std::uintptr_t value) {
        host_bus::write(this, value);
        return *this;
    }
    operator std::uint32_t() const { return static_cast<std::uint32_t>(host_bus::read(this)); }
    std::uintptr_t get() const { return host_bus::read(this); }
    HostReg& operator|=(std::uint32_t v) { return *this = static_cast<std::uintptr_t>(get() | v); }
    HostReg& operator&=(std::uint32_t v) { return *this = static_cast<std::uintptr_t>(get() & v); }
    HostReg& operator^=(std::uint32_t v) { return *this = static_cast<std::uintptr_t>(get() ^ v); }

private:
    [[maybe_unused]] std::uint32_t layout_ = 0;
};
static_assert(sizeof(HostReg) == 4);

using reg32 = HostReg;

// NOLINTNEXTLINE(bugprone-macro-parentheses): a type in a template argument takes no parentheses
#define PERIPH_AT(type, address) (static_cast<type*>(host_bus::map(address)))
