// An ARM image as the linker wrote it: the bytes of its load segments at their
// physical addresses (where a flash programmer puts them), and its symbols, so
// that faults name a function and tools find the image's variables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct ElfSegment {
    std::uint32_t address = 0;  // physical (load) address
    std::vector<std::uint8_t> bytes;
};

struct ElfSymbol {
    std::string name;
    std::uint32_t address = 0;  // without the Thumb bit
    std::uint32_t size = 0;
    bool function = false;
};

class ElfImage {
public:
    // Reads a 32-bit little-endian ARM executable; throws std::runtime_error
    // naming the file and what is wrong with it.
    static ElfImage load(const std::string& path);

    const std::string& path() const { return path_; }
    const std::vector<ElfSegment>& segments() const { return segments_; }
    std::optional<ElfSymbol> symbol(std::string_view name) const;
    // The function whose code holds address, if the image names one.
    const ElfSymbol* function_at(std::uint32_t address) const;
    // "Bat0_Resistance_Test+0x1c" or "0x08000abc".
    std::string describe(std::uint32_t address) const;

private:
    std::string path_;
    std::vector<ElfSegment> segments_;
    std::vector<ElfSymbol> symbols_;    // by name
    std::vector<ElfSymbol> functions_;  // by address
};

}  // namespace sim
