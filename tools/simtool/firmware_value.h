// A firmware variable as a tool reads and writes it on either core: found by its
// symbol in the image the board runs, read and written through the core. Tools
// look inside the image only this way.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "board.h"

namespace simtool {

template <typename T>
std::uint64_t firmware_address(const sim::Core& core, std::string_view symbol, std::size_t index) {
    const auto found = core.symbol(symbol);
    if (!found || (found->size != 0 && (index + 1) * sizeof(T) > found->size))
        throw std::runtime_error("the image has no " + std::string(symbol) + "[" +
                                 std::to_string(index) + "]");
    return found->address + index * sizeof(T);
}

template <typename T>
T firmware_value(const sim::Board& board, std::string_view symbol, std::size_t index = 0) {
    T value{};
    const sim::Core& core = board.core();
    if (!core.read_memory(firmware_address<T>(core, symbol, index), &value, sizeof value))
        throw std::runtime_error("the image's " + std::string(symbol) + " cannot be read");
    return value;
}

template <typename T>
void set_firmware_value(sim::Board& board, std::string_view symbol, std::size_t index, T value) {
    sim::Core& core = board.core();
    if (!core.write_memory(firmware_address<T>(core, symbol, index), &value, sizeof value))
        throw std::runtime_error("the image's " + std::string(symbol) + " cannot be written");
}

}  // namespace simtool
