// A memory-mapped device of the virtual board.
#pragma once

#include <cstdint>
#include <string_view>

namespace sim {

class Device {
public:
    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    virtual ~Device() = default;

    virtual std::string_view name() const = 0;
    // offset is the byte offset of the register inside the device's block.
    virtual std::uintptr_t read(std::uint32_t offset) = 0;
    virtual void write(std::uint32_t offset, std::uintptr_t value) = 0;
};

}  // namespace sim
