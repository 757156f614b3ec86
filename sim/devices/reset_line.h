// The chip's reset circuit as the devices see it: the sources of a reset, and
// the request for a system reset (AIRCR's SYSRESETREQ).
#pragma once

namespace sim {

// What reset the chip (RCC_CSR's flags record the same).
enum class ResetSource { PowerOn, Pin, Software, Watchdog };

// The chip's reset circuit, as a device asks it for a system reset.
class ResetLine {
public:
    ResetLine() = default;
    ResetLine(const ResetLine&) = delete;
    ResetLine& operator=(const ResetLine&) = delete;

    virtual void system_reset(ResetSource source) = 0;

protected:
    ~ResetLine() = default;
};

}  // namespace sim
