// The chip's bus as the cores see it: which device serves which address, and the
// RCC's enable bits that gate the peripherals. Both cores' register accesses
// arrive here (the ARM core's through the board, the host image's through its
// bus table, host_bus.h); it moves no time, the cores pay for their accesses.
//
// The map covers two windows of 1 KB pages, the peripherals (0x4000'0000 on)
// and the system control space (0xE000'E000 on). An access outside every device ends the
// run, as a bus fault would; a gated device reads 0 and ignores writes while its
// clock is off, as the chip's peripherals do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "fault_sink.h"
#include "host_image_abi.h"
#include "rcc.h"
#include "virtual_time.h"

namespace sim {

class SystemBus {
public:
    // The enable bit of a device's clock: bit `bit` of the RCC's enable register
    // of `bus`.
    struct ClockGate {
        Bus bus;
        int bit;
    };
    struct Mapping {
        Device* device = nullptr;  // null: nothing mapped at this page
        std::uint32_t base = 0;
        std::optional<ClockGate> gate;
    };

    SystemBus(const Rcc& rcc, FaultSink& faults);

    // Registers a device for a block of whole 1 KB pages (at least one); offsets
    // it sees count from its base.
    void map(std::uint32_t base, std::uint32_t size, Device& device, std::optional<ClockGate> gate);

    // The page of the map at an address: null outside both windows.
    const Mapping* lookup(std::uint32_t address) const {
        if (address - kPeriphBase < kPeriphSize)
            return &periph_pages_[(address - kPeriphBase) >> kPageShift];
        if (address - kScsBase < kScsSize) return &scs_pages_[(address - kScsBase) >> kPageShift];
        return nullptr;
    }
    bool clock_on(const Mapping& m) const {
        return !m.gate || rcc_.clock_enabled(m.gate->bus, m.gate->bit);
    }

    // An access served now: at an unmapped address the run ends (the fault names
    // it) and a read gives 0.
    std::uint32_t read(std::uint32_t address);
    void write(std::uint32_t address, std::uint32_t value);
    // When the value at an address may next change by itself (Device::
    // next_change_of); never for an address no running device serves.
    std::optional<Duration> next_change_of(std::uint32_t address) const;
    // "DEVICE+0xNN" for a mapped address, for a debugger's report.
    std::optional<std::string> register_name(std::uint32_t address) const;
    // Ends the run for an access that reached no device.
    void fault_unmapped(const char* access, std::uint32_t address);

    // The windows the host image's register proxies stand for.
    static constexpr std::uint32_t kPeriphBase = HOST_IMAGE_PERIPH_BASE;
    static constexpr std::uint32_t kPeriphSize = HOST_IMAGE_PERIPH_SIZE;
    static constexpr std::uint32_t kScsBase = HOST_IMAGE_SCS_BASE;
    static constexpr std::uint32_t kScsSize = HOST_IMAGE_SCS_SIZE;

private:
    static constexpr std::uint32_t kPageShift = 10;  // peripherals sit on 1 KB boundaries

    const Rcc& rcc_;
    FaultSink& faults_;
    std::vector<Mapping> periph_pages_;
    std::vector<Mapping> scs_pages_;
};

}  // namespace sim
