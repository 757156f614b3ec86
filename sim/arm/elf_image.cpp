/*
 * Turns an ARM executable on disk into load segments and two symbol lists, then answers lookups by
 * name and by address. load reads the whole file into memory and copies ELF structures out of it
 * through one bounds-checked helper, so a short file ends in an exception. A function is kept
 * twice: under its raw name in symbols_, in table order, and under its demangled name in
 * functions_, which load sorts by address at the end. The binary search in function_at depends on
 * that sort, and describe builds its text on function_at.
 */
#include "elf_image.h"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace sim {

namespace {

template <typename T>
T read_at(const std::vector<std::uint8_t>& file, std::size_t offset, const std::string& path) {
    // The offset is tested first so that the subtraction cannot wrap: with a 100-byte file and
    // offset 104, the difference would be huge and pass.
    if (offset > file.size() || file.size() - offset < sizeof(T))
        throw std::runtime_error(path + ": truncated ELF file");
    T value;
    // memcpy is used because the offset in the file need not be aligned for T.
    std::memcpy(&value, file.data() + offset, sizeof(T));
    return value;
}

std::string demangled(const char* name) {
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence the free deleter.
    std::unique_ptr<char, decltype(&std::free)> text(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    if (status != 0 || !text) return name;
    // "Bat0_Resistance_Test()" reads better without its empty parameter list.
    std::string out = text.get();
    if (out.ends_with("()")) out.resize(out.size() - 2);
    return out;
}

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot open the image");
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    const auto header = read_at<Elf32_Ehdr>(file, 0, path);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        throw std::runtime_error(path + ": not an ELF file");
    if (header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_machine != EM_ARM || header.e_type != ET_EXEC)
        throw std::runtime_error(path + ": not a 32-bit little-endian ARM executable");

    ElfImage image;
    image.path_ = path;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        const auto ph =
            read_at<Elf32_Phdr>(file, header.e_phoff + std::size_t{i} * header.e_phentsize, path);
        // A segment of zero-initialised data alone has no file bytes and is skipped; only file
        // bytes are kept, so a p_memsz beyond p_filesz leaves no trace.
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
        if (ph.p_offset > file.size() || file.size() - ph.p_offset < ph.p_filesz)
            throw std::runtime_error(path + ": a load segment lies outside the file");
        ElfSegment segment;
        // For initialised data that runs in RAM but is stored in flash, p_paddr is the flash
        // address and p_vaddr the RAM one.
        segment.address = ph.p_paddr;
        segment.bytes.assign(file.begin() + ph.p_offset, file.begin() + ph.p_offset + ph.p_filesz);
        image.segments_.push_back(std::move(segment));
    }
    if (image.segments_.empty()) throw std::runtime_error(path + ": the image has nothing to load");

    // An image without section headers still loads; it merely has no symbols.
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        const auto sh =
            read_at<Elf32_Shdr>(file, header.e_shoff + std::size_t{i} * header.e_shentsize, path);
        if (sh.sh_type != SHT_SYMTAB) continue;
        // sh_link of a symbol table is the section index of the string table with its names.
        const auto strtab = read_at<Elf32_Shdr>(
            file, header.e_shoff + std::size_t{sh.sh_link} * header.e_shentsize, path);
        for (std::size_t at = sh.sh_offset; at + sizeof(Elf32_Sym) <= sh.sh_offset + sh.sh_size;
             at += sizeof(Elf32_Sym)) {
            const auto sym = read_at<Elf32_Sym>(file, at, path);
            const int type = ELF32_ST_TYPE(sym.st_info);
            if ((type != STT_FUNC && type != STT_OBJECT) || sym.st_name == 0) continue;
            const std::size_t name_at = strtab.sh_offset + sym.st_name;
            if (name_at >= file.size()) continue;
            const char* raw = reinterpret_cast<const char*>(file.data() + name_at);
            // A function's address carries the Thumb bit; a variable's is its own,
            // odd or even.
            ElfSymbol symbol{std::string(raw, strnlen(raw, file.size() - name_at)),
                             type == STT_FUNC ? sym.st_value & ~1u : sym.st_value, sym.st_size,
                             type == STT_FUNC};
            if (symbol.function) {
                ElfSymbol shown = symbol;
                shown.name = demangled(symbol.name.c_str());
                image.functions_.push_back(std::move(shown));
            }
            image.symbols_.push_back(std::move(symbol));
        }
    }
    // Functions at the same address end up in unspecified order.
    std::sort(image.functions_.begin(), image.functions_.end(),
              [](const ElfSymbol& a, const ElfSymbol& b) { return a.address < b.address; });
    return image;
}

// The raw pass runs over the whole table first, so an exact raw match wins over any demangled one,
// and demangling is paid for only when it fails.
std::optional<ElfSymbol> ElfImage::symbol(std::string_view name) const {
    // A C++ name is found by its plain name as well as its mangled one.
    for (const auto& s : symbols_)
        if (s.name == name) return s;
    for (const auto& s : symbols_)
        if (demangled(s.name.c_str()) == name) return s;
    return std::nullopt;
}

const ElfSymbol* ElfImage::function_at(std::uint32_t address) const {
    auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                               [](std::uint32_t a, const ElfSymbol& f) { return a < f.address; });
    if (it == functions_.begin()) return nullptr;
    --it;
    // A symbol of size 0 still covers one narrow instruction: at 0x100 it holds 0x100 and 0x101.
    const bool inside = address < it->address + std::max<std::uint32_t>(it->size, 2);
    return inside ? &*it : nullptr;
}

// The Thumb bit is dropped for lookup and offset but stays in the printed address: 0x08000ABD in a
// function at 0x08000AB0 ends in +0xC.
std::string ElfImage::describe(std::uint32_t address) const {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08X", address);
    const ElfSymbol* f = function_at(address & ~1u);
    if (f == nullptr) return text;
    char offset[16];
    std::snprintf(offset, sizeof offset, "+0x%X", (address & ~1u) - f->address);
    return std::string(text) + " in " + f->name + offset;
}

}  // namespace sim
