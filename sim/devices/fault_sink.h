// Where a device reports what ends the run: an access the model cannot serve
// faithfully (a register it does not model, a mode it does not implement) or
// one the chip would not take (a clock above its limit).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "device.h"

namespace sim {

class FaultSink {
public:
    FaultSink() = default;
    FaultSink(const FaultSink&) = delete;
    FaultSink& operator=(const FaultSink&) = delete;

    virtual void raise_fault(const std::string& message) = 0;

    void unmodelled(const Device& device, std::uint32_t offset) {
        char text[96];
        std::snprintf(text, sizeof text, "access to unmodelled register %.*s+0x%02X",
                      static_cast<int>(device.name().size()), device.name().data(), offset);
        raise_fault(text);
    }

protected:
    ~FaultSink() = default;
};

}  // namespace sim
