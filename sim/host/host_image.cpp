#include "host_image.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sim {

namespace {

struct Region {
    unsigned char* begin;
    unsigned char* end;
    std::vector<unsigned char> load_time;
};

// The regions hold the sanitizer's red zones between the image's variables; the
// copy reads and writes them too, so it runs without the sanitizer's checks and
// byte by byte (no library memcpy, which the sanitizer would check).
__attribute__((no_sanitize("address", "undefined"))) void copy_bytes(
    volatile unsigned char* to, const volatile unsigned char* from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
}

Region region(unsigned char* begin, unsigned char* end) {
    Region r{begin, end, {}};
    if (begin != nullptr && end > begin) {
        r.load_time.resize(static_cast<std::size_t>(end - begin));
        copy_bytes(r.load_time.data(), begin, r.load_time.size());
    }
    return r;
}

void put_back(const Region& r) {
    if (!r.load_time.empty()) copy_bytes(r.begin, r.load_time.data(), r.load_time.size());
}

std::string dl_failure() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

}  // namespace

class LoadedHostImage {
public:
    LoadedHostImage(std::string path, void* handle) : path_(std::move(path)), handle_(handle) {
        void* found = dlsym(handle_, HOST_IMAGE_ENTRY_SYMBOL);
        if (found == nullptr)
            throw std::runtime_error(path_ + ": no host image (it has no " HOST_IMAGE_ENTRY_SYMBOL
                                             ")");
        entry_ = static_cast<const HostImageEntry*>(found);
        if (entry_->abi_version != HOST_IMAGE_ABI_VERSION)
            throw std::runtime_error(path_ + ": a host image of another interface version");
        // Taken before the image first runs: what every reset puts back.
        data_ = region(entry_->data_begin, entry_->data_end);
        bss_ = region(entry_->bss_begin, entry_->bss_end);
    }

    const std::string& path() const { return path_; }
    void* handle() const { return handle_; }
    const HostImageEntry& entry() const { return *entry_; }
    void restore() const {
        put_back(data_);
        put_back(bss_);
    }
    bool in_use = false;
    // Lookups by name, kept: the copy's symbols never move. Only its board's
    // thread asks, a tool's trace several times a sample: hashed, not ordered.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept {
            return std::hash<std::string_view>{}(name);
        }
    };
    std::unordered_map<std::string, std::optional<HostImage::Symbol>, NameHash, std::equal_to<>>
        symbols;

private:
    std::string path_;
    void* handle_;
    const HostImageEntry* entry_;
    Region data_, bss_;
};

namespace {

struct Pool {
    std::mutex mutex;
    // Per file, its copies: the first is the file itself, loaded by its path.
    std::vector<std::unique_ptr<LoadedHostImage>> copies;
    std::string default_path;
};

Pool& pool() {
    static Pool the_pool;
    return the_pool;
}

// The file's bytes in an anonymous in-memory file, loaded from there: a copy
// of its own, with its own state. The descriptor may close once it is mapped.
void* load_private_copy(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    if (!in && !in.eof()) throw std::runtime_error(path + ": cannot read it");
    const int fd = memfd_create("host-image", MFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error(path + ": no in-memory file for a second copy");
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    void* handle = nullptr;
    if (written == bytes.size()) {
        const std::string fd_path = "/proc/self/fd/" + std::to_string(fd);
        handle = dlopen(fd_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    const std::string failure = handle == nullptr ? dl_failure() : "";
    ::close(fd);
    if (handle == nullptr)
        throw std::runtime_error(path + ": a second copy did not load: " + failure);
    return handle;
}

}  // namespace

HostImage::HostImage(const std::string& path) {
    const std::string canonical = std::filesystem::weakly_canonical(path).string();
    Pool& p = pool();
    const std::lock_guard lock(p.mutex);
    bool loaded = false;
    for (const auto& c : p.copies) {
        if (c->path() != canonical) continue;
        loaded = true;
        if (!c->in_use) {
            copy_ = c.get();
            copy_->in_use = true;
            copy_->restore();
            return;
        }
    }
    void* handle = nullptr;
    if (!loaded) {
        handle = dlopen(canonical.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) throw std::runtime_error(canonical + ": " + dl_failure());
    } else {
        handle = load_private_copy(canonical);
    }
    auto fresh = std::make_unique<LoadedHostImage>(canonical, handle);
    copy_ = fresh.get();
    copy_->in_use = true;
    p.copies.push_back(std::move(fresh));
}

HostImage::~HostImage() {
    const std::lock_guard lock(pool().mutex);
    copy_->in_use = false;
}

const HostImageEntry& HostImage::entry() const { return copy_->entry(); }
const std::string& HostImage::path() const { return copy_->path(); }
void HostImage::restore_state() { copy_->restore(); }

std::optional<HostImage::Symbol> HostImage::symbol(std::string_view name) const {
    // Tools and the fuzzer's watch look variables up at every tick: dlsym and
    // dladdr1 each time would cost more than the run.
    auto& known = copy_->symbols;
    if (const auto it = known.find(name); it != known.end()) return it->second;
    const std::string key(name);
    void* found = dlsym(copy_->handle(), key.c_str());
    if (found == nullptr) return known.emplace(key, std::nullopt).first->second;
    Dl_info info{};
    void* entry = nullptr;
    std::size_t size = 0;
    if (dladdr1(found, &info, &entry, RTLD_DL_SYMENT) != 0 && entry != nullptr &&
        info.dli_saddr == found)
        size = static_cast<const ElfW(Sym)*>(entry)->st_size;
    return known.emplace(key, Symbol{reinterpret_cast<std::uint64_t>(found), size}).first->second;
}

namespace {

// The loaded object that exports the entry table, other than the program itself.
int find_linked_image(dl_phdr_info* info, std::size_t, void* out) {
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
    void* handle = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return 0;
    void* entry = dlsym(handle, HOST_IMAGE_ENTRY_SYMBOL);
    Dl_info where{};
    const bool own = entry != nullptr && dladdr(entry, &where) != 0 && where.dli_fname != nullptr &&
                     std::strcmp(where.dli_fname, info->dlpi_name) == 0;
    dlclose(handle);
    if (!own) return 0;
    *static_cast<std::string*>(out) = info->dlpi_name;
    return 1;
}

}  // namespace

std::string HostImage::default_path() {
    std::string linked;
    dl_iterate_phdr(find_linked_image, &linked);
    if (!linked.empty()) return linked;
    const std::lock_guard lock(pool().mutex);
    if (pool().default_path.empty())
        throw std::runtime_error("no host image: this program links none and names none");
    return pool().default_path;
}

void HostImage::set_default_path(std::string path) {
    const std::lock_guard lock(pool().mutex);
    pool().default_path = std::move(path);
}

}  // namespace sim
