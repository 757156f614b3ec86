/*
 * Carries the image's register accesses and loop turns to the simulated devices and the scheduler.
 * The image calls through table(), whose lambdas cast the pointer back to this object. An access
 * decodes its address, pays its cycles, passes the clock test, reaches the device by its offset
 * from the mapping's base, then services pending work.
 */
#include "host_bus.h"

#include "host_core.h"

namespace sim {

const SystemBus::Mapping* HostBus::decode(std::uint32_t address) {
    const SystemBus::Mapping* m = bus_.lookup(address);
    if (m == nullptr) faults_.raise_fault("register access outside the peripheral map");
    return m;
}

std::uintptr_t HostBus::read(std::uint32_t address) {
    const SystemBus::Mapping* m = decode(address);
    scheduler_.elapse_cycles(EventScheduler::kAccessCycles);
    if (m == nullptr || m->device == nullptr) {
        bus_.fault_unmapped("read", address);
        return 0;
    }
    if (!bus_.clock_on(*m)) return 0;
    const std::uintptr_t value = m->device->read(address - m->base);
    if (!core_.in_handler()) scheduler_.note_poll(address, static_cast<std::uint32_t>(value));
    // What the access made happen (a byte completing) may end a run_until here.
    if (scheduler_.check_pending()) scheduler_.service();
    // Taken before service() ran, so events handled there cannot change what this read returns.
    return value;
}

void HostBus::write(std::uint32_t address, std::uintptr_t value) {
    const SystemBus::Mapping* m = decode(address);
    scheduler_.elapse_cycles(EventScheduler::kAccessCycles);
    if (m == nullptr || m->device == nullptr) {
        bus_.fault_unmapped("write", address);
        return;
    }
    if (!bus_.clock_on(*m)) return;
    // Follows the clock test: a write to an unclocked device leaves the noted polls standing.
    scheduler_.forget_polls();
    m->device->write(address - m->base, value);
    if (scheduler_.check_pending()) scheduler_.service();
}

// Taking the flag clears it, so one handler run marks only one spin.
void HostBus::spin() { scheduler_.spin(core_.take_handler_ran()); }

HostImageBus HostBus::table() {
    return HostImageBus{
        this,
        [](void* b, std::uint32_t address) { return static_cast<HostBus*>(b)->read(address); },
        [](void* b, std::uint32_t address, std::uintptr_t value) {
            static_cast<HostBus*>(b)->write(address, value);
        },
        [](void* b) { static_cast<HostBus*>(b)->spin(); },
    };
}

}  // namespace sim
