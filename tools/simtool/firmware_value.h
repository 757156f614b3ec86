// A firmware variable as a tool reads and writes it on either core: found by its
// symbol in the image the board runs, read and written through the core. Tools
// look inside the image only this way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "board.h"

namespace simtool {

template <typename T>
std::uint64_t element_address(const std::optional<sim::Core::Symbol>& found,
                              std::string_view symbol, std::size_t index) {
    if (!found || (found->size != 0 && (index + 1) * sizeof(T) > found->size))
        throw std::runtime_error("the image has no " + std::string(symbol) + "[" +
                                 std::to_string(index) + "]");
    return found->address + index * sizeof(T);
}

template <typename T>
std::uint64_t firmware_address(const sim::Core& core, std::string_view symbol, std::size_t index) {
    return element_address<T>(core.symbol(symbol), symbol, index);
}

template <typename T>
T read_firmware_value(const sim::Core& core, std::uint64_t address, std::string_view symbol) {
    T value{};
    if (!core.read_memory(address, &value, sizeof value))
        throw std::runtime_error("the image's " + std::string(symbol) + " cannot be read");
    return value;
}

template <typename T>
T firmware_value(const sim::Board& board, std::string_view symbol, std::size_t index = 0) {
    const sim::Core& core = board.core();
    return read_firmware_value<T>(core, firmware_address<T>(core, symbol, index), symbol);
}

// The same reads for one that reads a few variables at every tick (the fuzzer's
// watch), each looked up by name once: the lookup would cost more than the rest
// of such a reader. A board keeps its core and its image's layout for its life.
class FirmwareVariables {
public:
    explicit FirmwareVariables(const sim::Board& board) : board_(&board) {}

    template <typename T>
    T value(std::string_view symbol, std::size_t index = 0) {
        const sim::Core& core = board_->core();
        auto it = std::find_if(found_.begin(), found_.end(),
                               [symbol](const Found& f) { return f.name == symbol; });
        if (it == found_.end())
            it = found_.insert(found_.end(), Found{std::string(symbol), core.symbol(symbol)});
        return read_firmware_value<T>(core, element_address<T>(it->symbol, symbol, index), symbol);
    }

private:
    struct Found {
        std::string name;
        std::optional<sim::Core::Symbol> symbol;
    };
    const sim::Board* board_;
    std::vector<Found> found_;
};

template <typename T>
void set_firmware_value(sim::Board& board, std::string_view symbol, std::size_t index, T value) {
    sim::Core& core = board.core();
    if (!core.write_memory(firmware_address<T>(core, symbol, index), &value, sizeof value))
        throw std::runtime_error("the image's " + std::string(symbol) + " cannot be written");
}

}  // namespace simtool
