// A memory-mapped device of the virtual board.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "virtual_time.h"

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
    // A reset of the chip: every register back to the reference manual's reset
    // value, anything in flight (a frame on a line, a conversion) dropped. What the
    // device records of the run for the host (bytes sent, duty records) stays.
    virtual void reset() = 0;
    // When the register at offset may next read differently without a write to
    // the device: Duration::max() when it holds until then (or until an event the
    // board schedules anyway), nullopt when it may change at any moment. The
    // emulated core skips a loop that only polls such registers up to that moment.
    virtual std::optional<Duration> next_change_of(std::uint32_t /*offset*/) const {
        return std::nullopt;
    }
};

}  // namespace sim
