// The host image's register proxies and its loop hook, as the board's bus and
// scheduler take them: each access costs its cycles first, then reaches the
// device the system bus maps there; a read outside the SysTick handler is noted
// for the scheduler's wait skipping, which a write ends.
#pragma once

#include <cstdint>

#include "event_scheduler.h"
#include "fault_sink.h"
#include "host_image_abi.h"
#include "system_bus.h"

namespace sim {

class HostCore;

class HostBus {
public:
    HostBus(SystemBus& bus, EventScheduler& scheduler, FaultSink& faults, HostCore& core)
        : bus_(bus), scheduler_(scheduler), faults_(faults), core_(core) {}
    HostBus(const HostBus&) = delete;
    HostBus& operator=(const HostBus&) = delete;

    std::uintptr_t read(std::uint32_t address);
    void write(std::uint32_t address, std::uintptr_t value);
    void spin();
    // The table the image is attached to; it points at this object.
    HostImageBus table();

private:
    const SystemBus::Mapping* decode(std::uint32_t address);

    SystemBus& bus_;
    EventScheduler& scheduler_;
    FaultSink& faults_;
    HostCore& core_;
};

}  // namespace sim
