/*
 * Sorts an image file by the first 20 bytes of its header: the ELF magic, then the type and
 * machine fields. The host's machine number is fixed at compile time, so a shared object accepted
 * on one host is refused on another.
 */
#include "image_kind.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace sim {

namespace {

#if defined(__x86_64__)
constexpr unsigned kHostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kHostMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr unsigned kHostMachine = EM_386;
#else
#error "the host core knows no ELF machine for this host"
#endif

}  // namespace

ImageKind image_kind(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot open the image");
    // The 16 identification bytes, the type and the machine sit at the same offsets in 32-bit and
    // 64-bit ELF files, so one buffer serves both.
    unsigned char header[20] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    if (in.gcount() < static_cast<std::streamsize>(sizeof header) ||
        std::memcmp(header, ELFMAG, SELFMAG) != 0)
        throw std::runtime_error(path + ": not an ELF file, so no image");
    // e_type and e_machine follow the 16-byte identification, in the file's byte order.
    const bool little = header[EI_DATA] == ELFDATA2LSB;
    // Bytes 03 00 give 3 (ET_DYN) little-endian; read big-endian they would give 768 and match
    // neither kind.
    const auto half = [&](int at) {
        return little ? static_cast<unsigned>(header[at] | header[at + 1] << 8)
                      : static_cast<unsigned>(header[at] << 8 | header[at + 1]);
    };
    const unsigned type = half(16);
    const unsigned machine = half(18);
    if (machine == EM_ARM && type == ET_EXEC) return ImageKind::Arm;
    if (machine == kHostMachine && type == ET_DYN) return ImageKind::Host;
    throw std::runtime_error(path + ": an ELF file of type " + std::to_string(type) +
                             " for machine " + std::to_string(machine) +
                             ", neither an ARM executable nor a shared object for this host");
}

}  // namespace sim
