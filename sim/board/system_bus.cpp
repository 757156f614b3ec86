/*
 * Routes each register access through a table of 1 KB pages to a device. map() fills the pages;
 * read(), write() and the two queries then share lookup(), so a device must be mapped before it is
 * accessed and must outlive the bus, which keeps only its address.
 */
#include "system_bus.h"

#include <algorithm>
#include <cstdio>

namespace sim {

SystemBus::SystemBus(const Rcc& rcc, FaultSink& faults)
    : rcc_(rcc),
      faults_(faults),
      periph_pages_(kPeriphSize >> kPageShift),
      scs_pages_(kScsSize >> kPageShift) {}

void SystemBus::map(std::uint32_t base, std::uint32_t size, Device& device,
                    std::optional<ClockGate> gate) {
    auto& pages = base >= kScsBase ? scs_pages_ : periph_pages_;
    const std::uint32_t origin = base >= kScsBase ? kScsBase : kPeriphBase;
    const std::uint32_t first = (base - origin) >> kPageShift;
    // A size that is not a whole number of pages rounds down: 0x600 claims one page, 0x800 two.
    const std::uint32_t count = std::max<std::uint32_t>(1, size >> kPageShift);
    for (std::uint32_t page = first; page < first + count; ++page)
        pages.at(page) = Mapping{&device, base, gate};
}

std::uint32_t SystemBus::read(std::uint32_t address) {
    const Mapping* m = lookup(address);
    // Null means outside both windows; a null device means an unclaimed page within one.
    if (m == nullptr || m->device == nullptr) {
        fault_unmapped("read", address);
        return 0;
    }
    return clock_on(*m) ? static_cast<std::uint32_t>(m->device->read(address - m->base)) : 0;
}

void SystemBus::write(std::uint32_t address, std::uint32_t value) {
    const Mapping* m = lookup(address);
    if (m == nullptr || m->device == nullptr) {
        fault_unmapped("write", address);
        return;
    }
    if (clock_on(*m)) m->device->write(address - m->base, value);
}

std::optional<Duration> SystemBus::next_change_of(std::uint32_t address) const {
    const Mapping* m = lookup(address);
    // Duration::max() stands for never.
    if (m == nullptr || m->device == nullptr || !clock_on(*m)) return Duration::max();
    return m->device->next_change_of(address - m->base);
}

std::optional<std::string> SystemBus::register_name(std::uint32_t address) const {
    const Mapping* m = lookup(address);
    if (m == nullptr || m->device == nullptr) return std::nullopt;
    char text[64];
    // The explicit length means the name needs no terminating zero.
    std::snprintf(text, sizeof text, "%.*s+0x%02X", static_cast<int>(m->device->name().size()),
                  m->device->name().data(), address - m->base);
    return text;
}

void SystemBus::fault_unmapped(const char* access, std::uint32_t address) {
    char text[64];
    std::snprintf(text, sizeof text, "%s of unmapped address 0x%08X", access, address);
    faults_.raise_fault(text);
}

}  // namespace sim
