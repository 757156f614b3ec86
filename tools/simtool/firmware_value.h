// A firmware variable as a tool reads and writes it on either core: on the host
// core the image's own global, on the ARM core the same variable in guest RAM,
// found by its symbol in the ELF. Tools look inside the image only this way.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "arm_core.h"
#include "board.h"

namespace simtool {

template <typename T>
std::uint32_t firmware_address(const sim::ArmCore& core, std::string_view symbol,
                               std::size_t index) {
    const auto found = core.image().symbol(symbol);
    if (!found || (found->size != 0 && (index + 1) * sizeof(T) > found->size))
        throw std::runtime_error(core.image().path() + ": the image has no " + std::string(symbol) +
                                 "[" + std::to_string(index) + "]");
    return found->address + static_cast<std::uint32_t>(index * sizeof(T));
}

template <typename T>
T firmware_value(sim::Board& board, const T* host, std::string_view symbol, std::size_t index = 0) {
    if (const sim::ArmCore* core = board.arm_core()) {
        T value{};
        core->read_memory(firmware_address<T>(*core, symbol, index), &value, sizeof value);
        return value;
    }
    return host[index];
}

template <typename T>
void set_firmware_value(sim::Board& board, T* host, std::string_view symbol, std::size_t index,
                        T value) {
    if (sim::ArmCore* core = board.arm_core()) {
        core->write_memory(firmware_address<T>(*core, symbol, index), &value, sizeof value);
        return;
    }
    host[index] = value;
}

}  // namespace simtool
