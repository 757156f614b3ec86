#include "arm_core.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "arm_checks.h"
#include "arm_debug.h"
#include "board.h"
#include "gdb_server.h"

namespace sim {

namespace {

// The engine's exception numbers (those of the CPU model it is built from).
enum EngineException : std::uint32_t {
    kEngineUndefined = 1,
    kEngineSvc = 2,
    kEnginePrefetchAbort = 3,
    kEngineBreakpoint = 7,
    kEngineExceptionExit = 8,
    kEngineNoCoprocessor = 17,
    kEngineInvalidState = 18,
    kEngineUnaligned = 22,
    kEngineDivideByZero = 23,
    kEngineHalt = 0x10001,  // WFI
};

// The registers that make a loop iteration's state, in one batch read.
constexpr std::array<int, 17> kLoopRegisters{
    UC_ARM_REG_R0,   UC_ARM_REG_R1,     UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
    UC_ARM_REG_R5,   UC_ARM_REG_R6,     UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
    UC_ARM_REG_R10,  UC_ARM_REG_R11,    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
    UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK};
// A poll loop that is no fixed point (a counted wait, say) is looked at again
// only after this many more turns, so the check costs nothing there.
constexpr int kGiveUpTurns = 4096;
// CCR's UNALIGN_TRP and DIV_0_TRP: which instructions need a check depends on them.
constexpr std::uint32_t kCcrTraps = 0x18;
constexpr int kFailuresBeforeGivingUp = 8;
constexpr std::size_t kMaxReadsPerIteration = 64;

std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK)
        throw std::runtime_error(std::string("ARM core: ") + what + ": " + uc_strerror(err));
}

}  // namespace

ArmCore::ArmCore(Board& board, ElfImage image)
    : board_(board), image_(std::move(image)), flash_(kFlashSize, 0xFF), ram_(kRamSize, 0) {
    for (const auto& segment : image_.segments()) {
        const std::uint32_t end =
            segment.address + static_cast<std::uint32_t>(segment.bytes.size());
        if (segment.address >= kFlashBase && end <= kFlashBase + kFlashSize) {
            std::memcpy(flash_.data() + (segment.address - kFlashBase), segment.bytes.data(),
                        segment.bytes.size());
        } else if (segment.address >= kRamBase && end <= kRamBase + kRamSize) {
            std::memcpy(ram_.data() + (segment.address - kRamBase), segment.bytes.data(),
                        segment.bytes.size());
        } else {
            throw std::runtime_error(image_.path() + ": a load segment at " + hex(segment.address) +
                                     " lies outside the part's 64 KB of flash and 20 KB of RAM");
        }
    }
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "Cortex-M3 model");
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
          "flash");
    check(uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
          "flash alias");
    check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_.data()), "RAM");
    check(uc_mmio_map(uc_, kPeriphBase, kPeriphSize, on_periph_read, this, on_periph_write, this),
          "peripherals");
    check(uc_mmio_map(uc_, kScsBase, kScsSize, on_scs_read, this, on_scs_write, this),
          "system control space");
    // No exit address: the core stops only when asked. An exit, even one that is
    // never reached, costs the engine a flush of its translation there at every
    // start and at every change of the PC from a hook.
    check(uc_ctl_exits_enable(uc_), "exits");
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this, 1, 0),
          "block hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0),
          "interrupt hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_invalid), this, 1,
                      0),
          "invalid access hook");
    // A code hook where nothing ever runs: with one installed, the engine leaves
    // its PC where a block hook put it when the block leaves unrun, which both a
    // stop and a jump from the block hook rely on (halt(), jump_from_block_hook()).
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_never_run), this,
                      kNeverRuns, kNeverRuns),
          "code hook");
    store_ram_ = engine_stores::Ram{.host = ram_.data(),
                                    .base = kRamBase,
                                    .size = kRamSize,
                                    .code_chunks = code_chunks_.data()};
    board_.scs().nvic().on_pending([this] { pending_changed(); });
    board_.scs().nvic().on_ipsr([this] { return ipsr(); });
    board_.scs().on_ccr([this] { ccr_changed(); });
    reset();
}

ArmCore::~ArmCore() {
    board_.scs().nvic().on_pending({});
    board_.scs().nvic().on_ipsr({});
    board_.scs().on_ccr({});
    debug_.reset();  // its hooks go before the engine
    if (uc_ != nullptr) uc_close(uc_);
}

std::uint32_t ArmCore::reg(int id) const {
    std::uint32_t value = 0;
    uc_reg_read(uc_, id, &value);
    return value;
}

void ArmCore::set_reg(int id, std::uint32_t value) {
    // A new PC makes the engine go on from it (Unicorn 2.0.1 drops a stop asked
    // for before): a block hook's block then runs after all.
    if (id == UC_ARM_REG_PC) {
        stopped_in_hook_ = false;
        resume_at_.reset();
    }
    if (id == UC_ARM_REG_XPSR) ipsr_ = value & 0x1FFu;
    if (id == UC_ARM_REG_FAULTMASK || id == UC_ARM_REG_PRIMASK || id == UC_ARM_REG_BASEPRI ||
        id == UC_ARM_REG_CONTROL)
        special_registers_.reset();
    uc_reg_write(uc_, id, &value);
}

std::uint32_t* ArmCore::engine_registers() {
    if (engine_registers_checked_ || store_ram_.engine_state == nullptr) return engine_registers_;
    engine_registers_checked_ = true;
    if (!engine_stores::fast_path_active()) return nullptr;
    auto* words = static_cast<std::uint32_t*>(store_ram_.engine_state);
    // Each of r0-r12, SP and LR set to a value of its own through the API must
    // be found in its word; then all are put back.
    constexpr int kChecked = 15;
    std::array<int, kChecked> ids{};
    for (int i = 0; i < kChecked; ++i) ids[static_cast<std::size_t>(i)] = UC_ARM_REG_R0 + i;
    ids[13] = UC_ARM_REG_SP;
    ids[14] = UC_ARM_REG_LR;
    std::array<std::uint32_t, kChecked> saved{}, pattern{};
    std::array<void*, kChecked> saved_slots{}, pattern_slots{};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        saved_slots[i] = &saved[i];
        pattern[i] = 0xC0DE0000u + 4u * static_cast<std::uint32_t>(i);
        pattern_slots[i] = &pattern[i];
    }
    uc_reg_read_batch(uc_, ids.data(), saved_slots.data(), kChecked);
    uc_reg_write_batch(uc_, ids.data(), pattern_slots.data(), kChecked);
    const bool laid_out = std::equal(pattern.begin(), pattern.end(), words);
    uc_reg_write_batch(uc_, ids.data(), saved_slots.data(), kChecked);
    if (laid_out && std::equal(saved.begin(), saved.end(), words)) engine_registers_ = words;
    return engine_registers_;
}

ArmCore::SpecialRegisters ArmCore::special_registers() const {
    if (special_registers_) return *special_registers_;
    std::array<int, 4> ids{UC_ARM_REG_FAULTMASK, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI,
                           UC_ARM_REG_CONTROL};
    SpecialRegisters values{};
    std::array<void*, 4> slots{&values.faultmask, &values.primask, &values.basepri,
                               &values.control};
    uc_reg_read_batch(uc_, ids.data(), slots.data(), static_cast<int>(ids.size()));
    // Inside a block that may write them, or under a debugger, which may stop
    // anywhere in one, they are read every time.
    if (!debug_ && (block_ == nullptr || !block_->writes_special)) special_registers_ = values;
    return values;
}

void ArmCore::reset() {
    for (int id = UC_ARM_REG_R0; id <= UC_ARM_REG_R12; ++id) set_reg(id, 0);
    set_reg(UC_ARM_REG_CONTROL, 0);
    set_reg(UC_ARM_REG_PRIMASK, 0);
    set_reg(UC_ARM_REG_BASEPRI, 0);
    set_reg(UC_ARM_REG_FAULTMASK, 0);
    set_reg(UC_ARM_REG_XPSR, 0x01000000);
    std::uint32_t sp = 0, entry = 0;
    std::memcpy(&sp, flash_.data(), 4);
    std::memcpy(&entry, flash_.data() + 4, 4);
    set_reg(UC_ARM_REG_MSP, sp);
    set_reg(UC_ARM_REG_SP, sp);
    set_reg(UC_ARM_REG_LR, 0xFFFFFFFF);
    pc_ = entry & ~1u;
    board_.scs().reset_core_state();
    fault_taken_.reset();
    block_ = nullptr;
    loop_ = Loop{};
    reads_.clear();
    ++effects_serial_;
}

bool ArmCore::read_memory(std::uint32_t address, void* out, std::size_t size) const {
    const auto inside = [&](std::uint32_t base, std::size_t length) {
        return address >= base && address - base <= length && length - (address - base) >= size;
    };
    if (inside(kRamBase, kRamSize)) {
        std::memcpy(out, ram_.data() + (address - kRamBase), size);
    } else if (inside(kFlashBase, kFlashSize)) {
        std::memcpy(out, flash_.data() + (address - kFlashBase), size);
    } else if (inside(0, kFlashSize)) {
        std::memcpy(out, flash_.data() + address, size);
    } else {
        return false;
    }
    return true;
}

bool ArmCore::write_memory(std::uint32_t address, const void* in, std::size_t size) {
    if (address < kRamBase || address - kRamBase > kRamSize ||
        kRamSize - (address - kRamBase) < size)
        return false;
    std::memcpy(ram_.data() + (address - kRamBase), in, size);
    return true;
}

// ---- blocks and time ---------------------------------------------------------

const ArmCore::Block& ArmCore::block_at(std::uint32_t start, std::uint32_t size) {
    const std::uint64_t key = std::uint64_t{start} << 16 | size;
    auto& cached = block_cache_[(start >> 1) % block_cache_.size()];
    // A block in RAM stands only while its bytes do: code rewritten in place is
    // decoded again.
    const auto current = [&](const Block& b) {
        return !b.in_ram || std::memcmp(b.code.data(), ram_.data() + (start - kRamBase), size) == 0;
    };
    if (cached.first == key && cached.second != nullptr && current(*cached.second))
        return *cached.second;
    return find_block(start, size);
}

const ArmCore::Block& ArmCore::find_block(std::uint32_t start, std::uint32_t size) {
    const std::uint64_t key = std::uint64_t{start} << 16 | size;
    auto& cached = block_cache_[(start >> 1) % block_cache_.size()];
    const auto current = [&](const Block& b) {
        return !b.in_ram || std::memcmp(b.code.data(), ram_.data() + (start - kRamBase), size) == 0;
    };
    if (auto it = blocks_by_start_.find(key); it != blocks_by_start_.end()) {
        if (current(it->second)) {
            cached = {key, &it->second};
            return it->second;
        }
        if (cached.second == &it->second) cached = {};
        blocks_by_start_.erase(it);
    }
    Block block;
    block.start = start;
    block.size = size;
    block.in_flash = (start >= kFlashBase && start < kFlashBase + kFlashSize) || start < kFlashSize;
    block.in_ram = start >= kRamBase && start - kRamBase + size <= kRamSize;
    if (block.in_ram)
        block.code.assign(ram_.begin() + (start - kRamBase),
                          ram_.begin() + (start - kRamBase + size));
    std::uint32_t at = 0;
    bool registers_known = true;
    std::uint32_t written = 0, read_first = 0;
    while (at < size) {
        std::uint16_t hw[2] = {0, 0};
        read_memory(start + at, hw, at + 4 <= size ? 4 : 2);
        const ThumbInstruction in = decode_thumb(hw[0], hw[1]);
        block.cycles += in.cycles;
        block.effects = block.effects || in.effects;
        block.writes_special = block.writes_special || in.writes_special;
        if (in.device_access) block.device_accesses.push_back(block.cycles);
        registers_known = registers_known && in.registers_known;
        read_first |= in.reads & ~written;
        written |= in.writes;
        if (in.load_base >= 0)
            block.loads.push_back({in.load_base, in.load_index, in.load_offset, in.load_size});
        // WFI, WFE and their wide forms.
        block.ends_in_wait = hw[0] == 0xBF30 || hw[0] == 0xBF20 ||
                             (hw[0] == 0xF3AF && (hw[1] == 0x8003 || hw[1] == 0x8002));
        at += in.length;
    }
    block.stateless = registers_known && !block.effects && (read_first & written) == 0;
    Block& stored = blocks_by_start_.emplace(key, std::move(block)).first->second;
    cached = {key, &stored};
    return stored;
}

void ArmCore::mark_code(std::uint32_t start, std::uint32_t size) {
    if (start < kRamBase || start - kRamBase >= kRamSize) return;
    const std::uint32_t first = (start - kRamBase) >> engine_stores::Ram::kChunkShift;
    const std::uint32_t last = (std::min(start - kRamBase + std::max(size, 1u), kRamSize) - 1) >>
                               engine_stores::Ram::kChunkShift;
    for (std::uint32_t chunk = first; chunk <= last; ++chunk)
        code_chunks_[chunk / 64] |= std::uint64_t{1} << (chunk % 64);
}

int ArmCore::cycles_of(const Block& b, std::uint32_t next_pc) const {
    int cycles = b.cycles;
    const int wait_states = board_.flash().latency();
    if (next_pc != b.start + b.size) {
        const bool target_in_flash =
            next_pc < kFlashSize || (next_pc >= kFlashBase && next_pc < kFlashBase + kFlashSize);
        cycles += cycle_cost::kBranchRefill + (target_in_flash ? wait_states : 0);
    }
    if (b.in_flash && !board_.flash().prefetch_enabled())
        cycles += wait_states * static_cast<int>((b.size + 7) / 8);
    return cycles;
}

void ArmCore::end_block(std::uint32_t next_pc) {
    if (block_ == nullptr) return;
    const Block& b = *block_;
    block_ = nullptr;
    const int cycles = cycles_of(b, next_pc) - block_cycles_done_;
    if (cycles > 0) board_.elapse_cycles(cycles);
}

void ArmCore::begin_block(std::uint32_t start, std::uint32_t size) {
    Block& block = const_cast<Block&>(block_at(start, size));
    // Looked at once, when first seen: only a block with an instruction the
    // engine does not check (arm_checks.h) ever runs a hook for it.
    if (!block.watched) {
        block.watched = true;
        watch_instructions(block);
        if (restart_block_) {
            block_ = nullptr;  // not run: it starts again, watched
            return;
        }
    }
    block_ = &block;
    block_cycles_done_ = 0;
    device_access_ = 0;
    // An exception left pending under a mask is taken as soon as the mask is
    // lifted (CPSIE, MSR BASEPRI or PRIMASK end the engine's block): from here.
    if (nvic().any_pending() && !in_device_access_ && next_exception()) {
        block_ = nullptr;
        halt();
        return;
    }
    // Begun once already, then stopped before it ran: the same entry into the block.
    const bool resumed = resumed_at_ == start;
    resumed_at_ = kNotResumed;
    if (!resumed) {
        if (!block_reads_.empty() || !previous_block_reads_.empty()) {
            previous_block_reads_.swap(block_reads_);
            block_reads_.clear();
        }
        ++statistics_.blocks;
        if (!edges_.empty()) {
            std::uint8_t& count = edges_[((start >> 1) ^ previous_edge_) & (edges_.size() - 1)];
            count =
                static_cast<std::uint8_t>(count + (count != 0xFF));  // saturates: never back to 0
            previous_edge_ = start >> 2;
        }
        if (block_->effects) ++effects_serial_;
    }
    if (block_->writes_special) special_registers_.reset();
    const bool stopping = stop_at_next_block_;
    if (stop_at_next_block_) {
        stop_at_next_block_ = false;
        halt();
    }
    // A block the engine stops in front of is watched when it is resumed; one
    // whose watch asked for the skip that stopped it was watched once already.
    if (!stopped_in_hook_ && !(resumed && resumed_after_skip_)) watch_loop(start);
    resumed_after_skip_ = false;
    if (debug_) debug_->block_begun(start, stopping || skip_requested_);
}

void ArmCore::catch_up() {
    // The engine does not tell which instruction of a block makes a device access
    // (its PC is that of the block it last entered from its main loop), so the
    // n-th device access of a block is taken to be made by its n-th instruction
    // that can reach a device: no later than that, and in order.
    if (block_ == nullptr) return;
    const auto& accesses = block_->device_accesses;
    const int through = accesses.empty()
                            ? block_->cycles
                            : accesses[std::min<std::size_t>(device_access_, accesses.size() - 1)];
    ++device_access_;
    if (through > block_cycles_done_) {
        board_.elapse_cycles(through - block_cycles_done_);
        block_cycles_done_ = through;
    }
}

void ArmCore::stop_engine() {
    // Stopped from inside a device access, the engine would resume at the start
    // of the block and make the access twice: the stop waits for the next block.
    if (in_device_access_) {
        stop_at_next_block_ = true;
    } else {
        halt();
    }
}

void ArmCore::halt() {
    // With a code hook installed (there always is one, see the constructor) the
    // engine no longer puts its PC back at the start of a block it leaves unrun,
    // trusting the hook to have set it: a stop asked for in the block hook resumes there.
    if (in_block_hook_) resume_at_ = block_hook_start_;
    const std::uint32_t* words = nullptr;
    std::array<std::uint32_t, 4> before{};
    if (!block_exit_checked_ && in_block_hook_ && engine_registers() != nullptr) {
        words = engine_registers() - before.size();
        std::copy_n(words, before.size(), before.begin());
    }
    uc_emu_stop(uc_);
    if (words != nullptr) find_block_exit(before);
    stopped_in_hook_ = stopped_in_hook_ || in_block_hook_;
}

void ArmCore::find_block_exit(const std::array<std::uint32_t, 4>& before) {
    // The stop sets the exit word's upper half, which the engine clears before it
    // runs a block: the one word below the CPU state that changed so.
    block_exit_checked_ = true;
    std::uint32_t* words = engine_registers() - before.size();
    std::uint32_t* found = nullptr;
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (words[i] == before[i]) continue;
        const bool set_now = (before[i] >> 16) == 0 && (words[i] >> 16) == 0xFFFFu &&
                             (words[i] & 0xFFFFu) == (before[i] & 0xFFFFu);
        if (!set_now || found != nullptr) return;
        found = &words[i];
    }
    if (found != nullptr) block_exit_ = reinterpret_cast<std::uint16_t*>(found) + 1;
}

void ArmCore::jump_from_block_hook(std::uint32_t pc) {
    std::uint32_t* direct = engine_registers();
    // A stop asked for on the way (the entry's cycles reached the deadline) is
    // dropped by the API's PC write, as it always was: the handler runs before
    // the engine stops, and runs stay what they were. Under a debugger, whose
    // stops in this hook bypass the core's and expect the block still unrun at
    // its start, the API's write keeps the order its stops were built on.
    if (direct == nullptr || block_exit_ == nullptr || stopped_in_hook_ || debug_) {
        set_reg(UC_ARM_REG_PC, pc | 1u);
        return;
    }
    direct[15] = pc;
    *block_exit_ = 0xFFFFu;
    ++statistics_.handlers_in_loop;
}

void ArmCore::on_block(uc_struct*, std::uint64_t address, std::uint32_t size, void* self) {
    auto& core = *static_cast<ArmCore*>(self);
    const auto start = static_cast<std::uint32_t>(address);
    if (start >= kRamBase) core.mark_code(start, size);
    const auto hook =
        core.debug_ ? core.debug_->block_hook(start, size) : ArmDebug::BlockHook::Begin;
    if (hook == ArmDebug::BlockHook::Rest) return;
    core.in_block_hook_ = true;
    core.block_hook_start_ = start;
    core.end_block(start);
    if (hook == ArmDebug::BlockHook::Begin) core.begin_block(start, size);
    core.in_block_hook_ = false;
}

// ---- the bus -----------------------------------------------------------------

std::uint32_t ArmCore::bus_read(std::uint32_t address, unsigned size) {
    const DeviceAccess guard(*this);
    catch_up();
    // Registers are words; a narrower read takes its part of the word.
    const std::uint32_t aligned = address & ~3u;
    if (debug_) debug_->device_access(address, size, false);
    const std::uint32_t word = board_.read(aligned);
    const unsigned shift = 8 * (address & 3u);
    const std::uint32_t value = size >= 4 ? word : (word >> shift) & ((1u << (8 * size)) - 1);
    if (reads_.size() < kMaxReadsPerIteration) {
        reads_.push_back({aligned, word});
    } else {
        loop_.valid = false;
    }
    if (block_reads_.size() < kMaxReadsPerIteration) block_reads_.push_back({aligned, word});
    return value;
}

void ArmCore::bus_write(std::uint32_t address, unsigned size, std::uint32_t value) {
    const DeviceAccess guard(*this);
    catch_up();
    ++effects_serial_;
    // A narrower write lands in its lanes of the word, the others zero: a
    // halfword write to BSRR's upper half resets pins, as on the chip.
    const unsigned shift = 8 * (address & 3u);
    const std::uint32_t lanes = size >= 4 ? value : (value & ((1u << (8 * size)) - 1)) << shift;
    if (debug_) debug_->device_access(address, size, true);
    board_.write(address & ~3u, lanes);
}

std::uint64_t ArmCore::on_periph_read(uc_struct*, std::uint64_t offset, unsigned size, void* self) {
    return static_cast<ArmCore*>(self)->bus_read(kPeriphBase + static_cast<std::uint32_t>(offset),
                                                 size);
}
void ArmCore::on_periph_write(uc_struct*, std::uint64_t offset, unsigned size, std::uint64_t value,
                              void* self) {
    static_cast<ArmCore*>(self)->bus_write(kPeriphBase + static_cast<std::uint32_t>(offset), size,
                                           static_cast<std::uint32_t>(value));
}
std::uint64_t ArmCore::on_scs_read(uc_struct*, std::uint64_t offset, unsigned size, void* self) {
    return static_cast<ArmCore*>(self)->bus_read(kScsBase + static_cast<std::uint32_t>(offset),
                                                 size);
}
void ArmCore::on_scs_write(uc_struct*, std::uint64_t offset, unsigned size, std::uint64_t value,
                           void* self) {
    static_cast<ArmCore*>(self)->bus_write(kScsBase + static_cast<std::uint32_t>(offset), size,
                                           static_cast<std::uint32_t>(value));
}

bool ArmCore::on_invalid(uc_struct* uc, int type, std::uint64_t address, int, std::int64_t,
                         void* self) {
    auto& core = *static_cast<ArmCore*>(self);
    core.bad_address_ = static_cast<std::uint32_t>(address);
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    const char* what = fetch ? "instruction fetch from"
                       : (type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT) ? "write to"
                                                                                      : "read of";
    if (fetch) {
        const FaultKind kind =
            execute_never(core.bad_address_) ? FaultKind::ExecuteNever : FaultKind::Fetch;
        core.engine_fault_ = {kind, core.bad_address_};
        core.engine_fault_text_ = describe_engine_fault(kind, core.bad_address_);
    } else {
        core.engine_fault_ = {FaultKind::Bus, core.bad_address_};
        core.engine_fault_text_ =
            std::string(what) + " " + hex(core.bad_address_) +
            (type == UC_MEM_WRITE_PROT ? " (flash is read-only; PRECISERR)"
                                       : ", where nothing is mapped (PRECISERR)");
    }
    uc_emu_stop(uc);
    return false;
}

// ---- loops that only wait ------------------------------------------------------

void ArmCore::watch_loop(std::uint32_t start) {
    const bool again = start == last_start_ && effects_serial_ == last_serial_;
    last_start_ = start;
    last_serial_ = effects_serial_;
    if (again && block_->stateless && effects_serial_ != skipped_serial_) {
        wait_in_block(start);
        return;
    }
    // Serials only grow: the heads seen at this serial are the newest ones, and a
    // new serial starts the list afresh.
    if (recent_serial_ != effects_serial_) {
        recent_serial_ = effects_serial_;
        recent_count_ = 0;
    }
    const std::size_t seen = std::min(recent_count_, kRecentHeads);
    bool repeats = false;
    for (std::size_t i = 0; i < seen; ++i) repeats = repeats || recent_heads_[i] == start;
    recent_heads_[recent_count_ % kRecentHeads] = start;
    ++recent_count_;
    // A loop just skipped goes on as it was until something changes: the skip
    // already took it as far as it could go.
    if (!repeats || effects_serial_ == skipped_serial_) return;
    if (block_->given_up_turns > 0) {
        --block_->given_up_turns;
        return;
    }
    watch_turn(start);
}

void ArmCore::watch_turn(std::uint32_t start) {
    std::array<std::uint32_t, 17> registers{};
    std::array<void*, 17> slots{};
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = &registers[i];
    uc_reg_read_batch(uc_, const_cast<int*>(kLoopRegisters.data()), slots.data(),
                      static_cast<int>(slots.size()));
    const Duration now = board_.now();
    const bool same_loop =
        loop_.valid && loop_.head == start && loop_.effects_serial == effects_serial_;
    if (same_loop && registers == loop_.registers) {
        // One whole turn from the head back to it changed no register and nothing
        // else: every further turn is the same, reading what this one read.
        loop_.reads.swap(reads_);
        reads_.clear();
        skip_requested_ = true;
        skip_period_ = now - loop_.head_time;
        halt();
        return;
    }
    if (same_loop && ++loop_.failures >= kFailuresBeforeGivingUp) {
        block_->given_up_turns = kGiveUpTurns;
        loop_.valid = false;
        reads_.clear();
        return;
    }
    loop_.failures = same_loop ? loop_.failures : 0;
    loop_.head = start;
    loop_.effects_serial = effects_serial_;
    loop_.registers = registers;
    loop_.head_time = now;
    loop_.valid = true;
    reads_.clear();
}

std::optional<Duration> ArmCore::next_change_read(const std::vector<Read>& reads) {
    Duration change = Duration::max();
    for (const Read& read : reads) {
        const std::optional<Duration> next = board_.next_change_of(read.address);
        if (!next) return std::nullopt;
        change = std::min(change, *next);
    }
    return change;
}

bool ArmCore::waits_forever(Duration change, Duration event, std::uint32_t head, bool conversions) {
    if (change != Duration::max()) return false;
    if (event == Duration::max()) {
        board_.raise_fault(
            "the image waits in a loop at " + image_.describe(head) +
            " that nothing will end: no interrupt is due and nothing it reads will change");
        return true;
    }
    // With no interrupt enabled at all the image just idles to the end of the run;
    // one that is enabled but masked for good is a wait nothing can end.
    if (conversions || !board_.scs().systick_interrupts() || something_can_end_wait(masks()))
        return false;
    board_.raise_fault("the image waits in a loop at " + image_.describe(head) +
                       " that nothing will end: " + why_no_interrupt(masks()) +
                       ", and nothing it reads will change");
    return true;
}

bool ArmCore::something_can_end_wait(const Nvic::Masks& m) const {
    // The tick, the usual answer at every skipped wait, is looked at first.
    const int execution = nvic().execution_priority(m);
    if (board_.scs().systick_interrupts() && nvic().group_priority(Nvic::kSysTick) < execution)
        return true;
    if (board_.iwdg().expiry()) return true;  // the watchdog resets the chip
    // No device raises an interrupt line yet; an enabled one is taken as one that may come.
    for (int n = Nvic::kFirstInterrupt; n < Nvic::kExceptions; ++n)
        if (nvic().enabled(n) && nvic().group_priority(n) < execution) return true;
    return false;
}

std::string ArmCore::why_no_interrupt(const Nvic::Masks& m) const {
    if (!board_.scs().systick_interrupts()) return "no interrupt is enabled";
    if (m.faultmask) return "FAULTMASK masks every interrupt";
    if (m.primask) return "PRIMASK masks every interrupt";
    const Nvic::Masks unmasked{};
    if (nvic().group_priority(Nvic::kSysTick) < nvic().execution_priority(unmasked))
        return "BASEPRI " + hex(m.basepri) + " masks SysTick";
    return exception_name(static_cast<int>(ipsr())) + " runs at a priority SysTick cannot preempt";
}

void ArmCore::skip_turns(Duration change, Duration turn) {
    // Land a whole turn or two before the change, so that the loop itself reads it
    // on the very turn it would have.
    const std::int64_t turns = (change - board_.now()) / turn - 1;
    if (turns < 1) return;
    skip_for(turn * turns);
}

void ArmCore::skip_for(Duration d) {
    ++statistics_.skips;
    statistics_.skipped_cycles += static_cast<std::uint64_t>(d / board_.rcc().hclk_cycle());
    board_.elapse(d);
}

void ArmCore::skip_loop() {
    skip_requested_ = false;
    if (fault_taken_ && nvic().active_count() > 0) {
        settle_fault();  // the fault handler has come to rest in its loop
        return;
    }
    const Duration period = skip_period_;
    if (period <= Duration::zero()) return;
    const std::optional<Duration> change = next_change_read(loop_.reads);
    if (!change) return;  // a register that may change at any moment: run the loop
    const Duration event = board_.next_event_time();
    const Duration now = board_.now();
    if (waits_forever(*change, event, loop_.head,
                      board_.next_event_time(true) < board_.next_event_time(false)))
        return;
    if (*change < event) {
        if (*change <= now) return;
        // Nothing more to skip until the change: the loop runs its last turns.
        skipped_serial_ = effects_serial_;
        skip_turns(*change, period);
        return;
    }
    // Only the board's next event (a tick, a timer update, the deadline) can end
    // the wait. Every turn of the loop is the same, so it makes no difference at
    // which point of a turn that event finds it: time goes straight there.
    // The loop is looked at again afterwards: an event that changes nothing for
    // the core (a timer's update, a conversion) leaves it waiting as before. It
    // is watched afresh, over a whole turn that reads the devices again: the
    // engine resumes at its head with no turn run since.
    if (event <= now) return;
    if (board_.only_deadline_due()) {
        skip_whole_turns(event, period);
    } else {
        skip_for(event - now);
    }
    loop_.valid = false;
}

void ArmCore::skip_whole_turns(Duration until, Duration turn) {
    // The run's end interrupts the wait, not the image: time goes there in whole
    // turns and the loop runs its last one itself, so that the next run takes it
    // up at the same point of its turn as one run would.
    const std::int64_t turns = (until - board_.now()) / turn;
    if (turns > 0) skip_for(turn * turns);
}

bool ArmCore::loads_touch(std::uint64_t first, std::uint64_t bytes) const {
    for (const Block::Load& load : block_->loads) {
        const std::uint64_t address =
            std::uint64_t{reg(UC_ARM_REG_R0 + load.base)} +
            (load.index >= 0 ? reg(UC_ARM_REG_R0 + load.index) : load.offset);
        if (address + load.size > first && address < first + bytes) return true;
    }
    return false;
}

// A block that branches back to itself, stateless, has just run once more with
// nothing changed: it waits. Time goes on here, inside the engine, as far as the
// wait can go: to a turn or two before a device register it polls changes, or
// straight to the board's next event, whose exception (a tick, most often) the
// core then takes from here, with the block itself as the return address.
void ArmCore::wait_in_block(std::uint32_t start) {
    if (fault_taken_ && nvic().active_count() > 0) {
        settle_fault();  // the fault handler has come to rest in its loop
        return;
    }
    const std::optional<Duration> change = next_change_read(previous_block_reads_);
    if (!change) return;  // a register that may change at any moment: let it run
    // The conversions the DMA writes matter only to a loop that reads them.
    bool with_conversions = board_.next_event_time(true) < board_.next_event_time(false);
    if (with_conversions) {
        const auto window = board_.dma1().memory_window();
        with_conversions = window && loads_touch(window->first, window->second);
    }
    const Duration event = board_.next_event_time(with_conversions);
    const Duration now = board_.now();
    if (waits_forever(*change, event, start, with_conversions)) return;
    if (*change <= event) {
        skipped_serial_ = effects_serial_;
        // A turn is the block and its branch back to itself.
        if (*change > now)
            skip_turns(*change, board_.rcc().hclk_cycle() * cycles_of(*block_, start));
        return;
    }
    if (event <= now) return;
    if (board_.only_deadline_due(with_conversions)) {
        skip_whole_turns(event, board_.rcc().hclk_cycle() * cycles_of(*block_, start));
        return;
    }
    waiting_in_hook_ = true;
    skip_for(event - now);
    waiting_in_hook_ = false;
    // A new PC from here would make the engine go on and forget a stop the board
    // asked for on the way (its deadline, a condition met): the exception then
    // waits for the next run.
    if (board_.fault() || stop_) return;
    if (const auto exception = next_exception()) {
        // The block runs once more before the engine takes the new PC: a turn with
        // nothing changed, not counted.
        block_ = nullptr;
        pc_ = start;
        if (enter_exception(*exception, false)) jump_from_block_hook(pc_);
    }
}

// ---- exceptions ----------------------------------------------------------------

Nvic& ArmCore::nvic() const { return board_.scs().nvic(); }

Nvic::Masks ArmCore::masks() const {
    const SpecialRegisters r = special_registers();
    return {(r.primask & 1u) != 0, static_cast<std::uint8_t>(r.basepri), (r.faultmask & 1u) != 0};
}

std::uint32_t ArmCore::ipsr() const { return ipsr_; }

std::optional<int> ArmCore::next_exception() const {
    if (!nvic().any_pending()) return std::nullopt;
    return nvic().to_take(masks());
}

void ArmCore::raise(int exception) { nvic().set_pending(exception); }

void ArmCore::pending_changed() {
    if (running_ && !waiting_in_hook_ && next_exception()) stop_engine();
}

bool ArmCore::request_stop() {
    stop_ = true;
    if (running_) stop_engine();
    return true;
}

std::optional<Core::Symbol> ArmCore::symbol(std::string_view name) const {
    const auto found = image_.symbol(name);
    if (!found) return std::nullopt;
    return Symbol{found->address, found->size};
}

bool ArmCore::enter_exception(int exception, bool tail_chain) {
    // Entered, the exception leaves the pending state; one that loses to a fault
    // of its own stacking stays pending.
    nvic().set_pending_quietly(exception);
    int taken = exception;
    std::optional<std::uint32_t> xpsr;  // as read for the frame
    if (!tail_chain) {
        // r0-r3, r12, lr, pc, xpsr as the frame holds them, then SP.
        std::array<std::uint32_t, 9> values{};
        if (const std::uint32_t* r = engine_registers()) {
            values = {r[0], r[1], r[2], r[3], r[12], r[14], r[15], reg(UC_ARM_REG_XPSR), r[13]};
        } else {
            std::array<int, 9> ids{UC_ARM_REG_R0, UC_ARM_REG_R1,   UC_ARM_REG_R2,
                                   UC_ARM_REG_R3, UC_ARM_REG_R12,  UC_ARM_REG_LR,
                                   UC_ARM_REG_PC, UC_ARM_REG_XPSR, UC_ARM_REG_SP};
            std::array<void*, 9> slots{};
            for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = &values[i];
            uc_reg_read_batch(uc_, ids.data(), slots.data(), static_cast<int>(ids.size()));
        }
        if ((special_registers().control & 2u) != 0) {
            board_.raise_fault(
                "the image runs its thread on the process stack, which this core does not model");
            return false;
        }
        std::array<std::uint32_t, 8> frame{};
        std::copy_n(values.begin(), frame.size(), frame.begin());
        frame[6] = pc_;
        xpsr = values[7];
        const bool from_thread = (values[7] & 0x1FFu) == 0;
        std::uint32_t sp = values[8];
        if (board_.scs().stack_aligned_on_entry() && (sp & 4u) != 0) {
            sp -= 4;
            frame[7] |= 1u << 9;  // the frame records the padding word
        }
        sp -= 32;
        // SP moves down whether or not the frame can be written.
        const std::uint32_t lr = from_thread ? 0xFFFFFFF9u : 0xFFFFFFF1u;
        if (std::uint32_t* r = engine_registers()) {
            r[13] = sp;
            r[14] = lr;
        } else {
            set_reg(UC_ARM_REG_SP, sp);
            set_reg(UC_ARM_REG_LR, lr);
        }
        if (!write_memory(sp, frame.data(), sizeof frame)) {
            // The push is a bus error (STKERR). Its fault is raised in the context
            // being preempted; of it and the exception being entered, the one of
            // higher priority is entered with the frame left unwritten, the other
            // stays pending.
            board_.scs().record_fault(Scs::FaultRecord::kStackingError);
            const Nvic::Synchronous derived = nvic().synchronous(Nvic::kBusFault, masks());
            const std::string what = "the exception frame of " + exception_name(exception) +
                                     " could not be pushed (at " + hex(sp) +
                                     ", outside RAM; STKERR)";
            if (derived.lockup) {
                lockup(what);
                return false;
            }
            if (derived.forced) board_.scs().record_fault(Scs::FaultRecord::kForced);
            nvic().set_pending_quietly(derived.exception);
            if (nvic().priority(derived.exception) < nvic().priority(exception))
                taken = derived.exception;
            note_fault(fault_name(derived.exception == Nvic::kHardFault ? Nvic::kBusFault
                                                                        : derived.exception) +
                           ", " + what + (derived.forced ? ", taken as HardFault (FORCED)" : ""),
                       false);
        }
    }
    std::uint32_t vector = 0;
    if (!read_memory(board_.scs().vector_table() + 4u * static_cast<std::uint32_t>(taken), &vector,
                     4)) {
        board_.scs().record_fault(Scs::FaultRecord::kVectorTable);
        lockup("the vector of " + exception_name(taken) + " lies outside flash and RAM (VECTTBL)");
        return false;
    }
    const std::uint32_t flags = (xpsr ? *xpsr : reg(UC_ARM_REG_XPSR)) & 0xF8000000u;
    set_reg(UC_ARM_REG_XPSR, flags | 0x01000000u | static_cast<std::uint32_t>(taken));
    nvic().activate(taken);
    ++statistics_.exceptions;
    pc_ = vector & ~1u;
    ++effects_serial_;
    board_.elapse_cycles(tail_chain ? cycle_cost::kTailChain : cycle_cost::kExceptionEntry);
    if ((vector & 1u) == 0) {
        // The handler would start in ARM state: its first instruction faults.
        take_fault(FaultKind::InvalidState, pc_,
                   "the vector of " + exception_name(taken) + " is no Thumb code address");
        return false;
    }
    return true;
}

void ArmCore::exception_return(std::uint32_t exc_return) {
    const int returning = static_cast<int>(ipsr());
    const int nested = nvic().active_count();
    const std::uint32_t kind = exc_return & 0xFu;
    const char* mismatch = nullptr;
    if (!nvic().active(returning)) {
        mismatch = "from an exception that is not active";
    } else if ((exc_return & 0x0FFFFFF0u) != 0x0FFFFFF0u ||
               (kind != 0x1u && kind != 0x9u && kind != 0xDu)) {
        mismatch = "to no valid context";
    } else if (kind == 0x1u && nested == 1) {
        mismatch = "to a handler with no other exception active";
    } else if (kind != 0x1u && nested != 1) {
        mismatch = "to the thread with another exception still active";
    }
    nvic().deactivate(returning);
    if (mismatch != nullptr) {
        // INVPC: the UsageFault is taken on a frame of the context that tried to
        // return, its PC the EXC_RETURN value.
        pc_ = exc_return;
        take_fault(FaultKind::InvalidReturn, exc_return,
                   "an exception return " + std::string(mismatch) + " (EXC_RETURN " +
                       hex(exc_return) + "; INVPC)");
        if (!board_.fault()) set_reg(UC_ARM_REG_PC, pc_ | 1u);
        return;
    }
    if (fault_taken_ && returning == fault_exception_) fault_taken_.reset();  // recovered
    // Every exception but NMI clears FAULTMASK on its return.
    if (returning != Nvic::kNmi && (special_registers().faultmask & 1u) != 0)
        set_reg(UC_ARM_REG_FAULTMASK, 0);
    if (kind == 0xDu) {
        board_.raise_fault(
            "the image returns to a thread on the process stack, which this core does not model");
        return;
    }
    ++effects_serial_;
    if (auto next = next_exception()) {
        // Tail-chaining: the frame stays on the stack for the next handler.
        set_reg(UC_ARM_REG_LR, exc_return);
        if (enter_exception(*next, true)) set_reg(UC_ARM_REG_PC, pc_ | 1u);
        return;
    }
    std::uint32_t* direct = engine_registers();
    std::uint32_t sp = direct != nullptr ? direct[13] : reg(UC_ARM_REG_SP);
    std::array<std::uint32_t, 8> frame{};
    if (!read_memory(sp, frame.data(), sizeof frame)) {
        board_.scs().record_fault(Scs::FaultRecord::kUnstackingError);
        pc_ = exc_return;
        take_fault(FaultKind::Unstacking, sp,
                   "the exception frame at " + hex(sp) + " lies outside RAM (UNSTKERR)");
        if (!board_.fault()) set_reg(UC_ARM_REG_PC, pc_ | 1u);
        return;
    }
    sp += 32 + ((frame[7] & (1u << 9)) != 0 ? 4u : 0u);
    pc_ = frame[6] & ~1u;
    std::array<std::uint32_t, 9> values{
        frame[0], frame[1], frame[2], frame[3],
        frame[4], frame[5], sp,       (frame[7] & ~(1u << 9)) | 0x01000000u,
        pc_ | 1u};
    std::array<int, 9> ids{UC_ARM_REG_R0, UC_ARM_REG_R1,   UC_ARM_REG_R2,
                           UC_ARM_REG_R3, UC_ARM_REG_R12,  UC_ARM_REG_LR,
                           UC_ARM_REG_SP, UC_ARM_REG_XPSR, UC_ARM_REG_PC};
    std::array<void*, 9> slots{};
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = &values[i];
    if (direct != nullptr) {
        // r0-r3, r12, lr and SP in place; xPSR and the PC through the engine,
        // which splits the one and must see the other.
        for (std::size_t i = 0; i < 4; ++i) direct[i] = values[i];
        direct[12] = values[4];
        direct[14] = values[5];
        direct[13] = values[6];
        if (in_exception_exit_) {
            // The engine's exception exit looks its next block up from the PC in
            // its state once the hook returns: written there, it goes on without
            // leaving its loop, which a PC written through the API makes it do.
            uc_reg_write(uc_, UC_ARM_REG_XPSR, &values[7]);
            direct[15] = pc_;
        } else {
            uc_reg_write_batch(uc_, ids.data() + 7, slots.data() + 7, 2);
        }
    } else {
        uc_reg_write_batch(uc_, ids.data(), slots.data(), static_cast<int>(ids.size()));
    }
    ipsr_ = values[7] & 0x1FFu;
    board_.elapse_cycles(cycle_cost::kExceptionReturn);
}

void ArmCore::on_interrupt(uc_struct* uc, std::uint32_t number, void* self) {
    auto& core = *static_cast<ArmCore*>(self);
    const std::uint32_t* direct = core.engine_registers();
    const std::uint32_t pc = direct != nullptr ? direct[15] : core.reg(UC_ARM_REG_PC);
    switch (number) {
        case kEngineExceptionExit:
            core.end_block(pc);
            core.in_exception_exit_ = true;
            core.exception_return(pc | 1u);
            core.in_exception_exit_ = false;
            // The new PC makes the engine go on: a stop asked for meanwhile is asked again.
            if (core.stop_ || core.board_.fault()) uc_emu_stop(uc);
            return;
        case kEngineSvc: core.engine_fault_ = {FaultKind::SupervisorCall, pc}; break;
        case kEngineHalt:
            // WFI: the engine leaves its loop; the core sleeps there (run()).
            return;
        case kEngineUndefined: core.engine_fault_ = {FaultKind::Undefined, pc}; break;
        case kEngineBreakpoint: core.engine_fault_ = {FaultKind::Breakpoint, pc}; break;
        case kEngineNoCoprocessor: core.engine_fault_ = {FaultKind::NoCoprocessor, pc}; break;
        case kEngineInvalidState: core.engine_fault_ = {FaultKind::InvalidState, pc}; break;
        case kEngineUnaligned: core.engine_fault_ = {FaultKind::Unaligned, pc}; break;
        case kEngineDivideByZero: core.engine_fault_ = {FaultKind::DivideByZero, pc}; break;
        case kEnginePrefetchAbort:
            core.engine_fault_ = {execute_never(pc) ? FaultKind::ExecuteNever : FaultKind::Fetch,
                                  pc};
            break;
        default: core.engine_fault_ = {FaultKind::Undefined, pc}; break;
    }
    core.engine_fault_text_ = describe_engine_fault(core.engine_fault_->first, pc);
    uc_emu_stop(uc);
}

void ArmCore::on_never_run(uc_struct*, std::uint64_t, std::uint32_t, void*) {}

void ArmCore::on_checked(uc_struct* uc, std::uint64_t address, std::uint32_t, void* self) {
    auto& core = *static_cast<ArmCore*>(self);
    const auto pc = static_cast<std::uint32_t>(address);
    std::uint16_t hw[2] = {0, 0};
    if (!core.read_memory(pc, hw, 4)) core.read_memory(pc, hw, 2);
    const auto fault = arm_checks::check(hw[0], hw[1], pc, core.board_.scs().ccr(), [&](int n) {
        return core.reg(n == 13 ? UC_ARM_REG_SP : n == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + n);
    });
    if (!fault) return;
    const FaultKind kind = *fault == arm_checks::Fault::Unaligned      ? FaultKind::Unaligned
                           : *fault == arm_checks::Fault::DivideByZero ? FaultKind::DivideByZero
                                                                       : FaultKind::NoCoprocessor;
    core.engine_fault_ = {kind, pc};
    core.engine_fault_text_ = describe_engine_fault(kind, pc);
    // Stopped here, the engine has not run the instruction.
    uc_emu_stop(uc);
}

void ArmCore::watch_instructions(const Block& block) {
    const std::uint32_t ccr = board_.scs().ccr();
    bool added = false;
    for (std::uint32_t at = 0; at < block.size;) {
        std::uint16_t hw[2] = {0, 0};
        read_memory(block.start + at, hw, at + 4 <= block.size ? 4 : 2);
        const std::uint32_t address = block.start + at;
        at += (hw[0] >> 11) >= 0b11101 ? 4 : 2;
        if (!arm_checks::needs_check(hw[0], hw[1], ccr) || watched_.contains(address)) continue;
        uc_hook hook = 0;
        check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_checked), this,
                          address, address),
              "instruction check");
        watched_.emplace(address, hook);
        added = true;
    }
    if (added) {
        // The engine translated the block without the checks: it is dropped and
        // run again from its start, now with them.
        uc_ctl_remove_cache(uc_, block.start, block.start + block.size);
        restart_block_ = true;
        halt();
    }
}

void ArmCore::ccr_changed() {
    // The instructions to watch depend on CCR's traps: all are looked at anew.
    const std::uint32_t traps = board_.scs().ccr() & kCcrTraps;
    if (traps == watched_traps_) return;
    watched_traps_ = traps;
    rewatch_ = true;
    if (running_) stop_engine();
}

void ArmCore::unwatch_all() {
    rewatch_ = false;
    for (const auto& [address, hook] : watched_) uc_hook_del(uc_, hook);
    watched_.clear();
    for (auto& [key, block] : blocks_by_start_) block.watched = false;
    for (const auto& [base, size] : {std::pair{0u, kFlashSize}, std::pair{kFlashBase, kFlashSize},
                                     std::pair{kRamBase, kRamSize}})
        uc_ctl_remove_cache(uc_, base, base + size);
}

// ---- faults --------------------------------------------------------------------

bool ArmCore::execute_never(std::uint32_t address) {
    // The default memory map never executes from peripherals, devices or the system space.
    return (address >= 0x40000000u && address < 0x60000000u) || address >= 0xA0000000u;
}

std::string ArmCore::exception_name(int exception) {
    switch (exception) {
        case Nvic::kNmi: return "NMI";
        case Nvic::kHardFault: return "HardFault";
        case Nvic::kMemManage: return "MemManage";
        case Nvic::kBusFault: return "BusFault";
        case Nvic::kUsageFault: return "UsageFault";
        case Nvic::kSvCall: return "SVCall";
        case Nvic::kDebugMonitor: return "DebugMonitor";
        case Nvic::kPendSv: return "PendSV";
        case Nvic::kSysTick: return "SysTick";
        default: return "interrupt " + std::to_string(exception - Nvic::kFirstInterrupt);
    }
}

std::string ArmCore::fault_name(int exception) {
    switch (exception) {
        case Nvic::kMemManage: return "memory management fault";
        case Nvic::kBusFault: return "bus fault";
        case Nvic::kUsageFault: return "usage fault";
        default: return "hard fault";
    }
}

std::string ArmCore::describe_engine_fault(FaultKind kind, std::uint32_t pc) {
    switch (kind) {
        case FaultKind::Undefined: return "an undefined instruction (UNDEFINSTR)";
        case FaultKind::Breakpoint:
            return "a breakpoint instruction with no debugger attached (DEBUGEVT)";
        case FaultKind::NoCoprocessor:
            return "a coprocessor instruction, and this core has none (NOCP)";
        case FaultKind::InvalidState:
            return "a branch to ARM state, which a Cortex-M3 cannot run (INVSTATE)";
        case FaultKind::Unaligned: return "an unaligned access (UNALIGNED)";
        case FaultKind::DivideByZero: return "a division by zero with the trap enabled (DIVBYZERO)";
        case FaultKind::ExecuteNever:
            return "instruction fetch from " + hex(pc) +
                   ", a region that never executes (IACCVIOL)";
        case FaultKind::Fetch:
            return "instruction fetch from " + hex(pc) + ", where nothing is mapped (IBUSERR)";
        case FaultKind::SupervisorCall: return "a supervisor call that cannot be taken";
        default: return "a fault";
    }
}

void ArmCore::note_fault(const std::string& what, bool with_caller) {
    if (fault_taken_) {
        *fault_taken_ += "; then " + what;  // a fault of the fault's own entry
        return;
    }
    fault_taken_ = "hard fault of the image: " + what + ", at " + image_.describe(pc_) +
                   (with_caller ? ", reached from " + image_.describe(reg(UC_ARM_REG_LR)) : "");
    fault_time_ = board_.now();
}

void ArmCore::take_fault(FaultKind kind, std::uint32_t address, const std::string& what) {
    int exception = Nvic::kUsageFault;
    std::optional<Scs::FaultRecord> record;
    int gdb_signal =
        4;  // the debugger's view: SIGILL, SIGSEGV for accesses to nothing, SIGBUS, SIGFPE
    switch (kind) {
        case FaultKind::Bus:
            exception = Nvic::kBusFault, record = Scs::FaultRecord::kPreciseBusError,
            gdb_signal = 11;
            break;
        case FaultKind::Fetch:
            exception = Nvic::kBusFault, record = Scs::FaultRecord::kInstructionBusError,
            gdb_signal = 11;
            break;
        case FaultKind::Unstacking: exception = Nvic::kBusFault, gdb_signal = 11; break;
        case FaultKind::ExecuteNever:
            exception = Nvic::kMemManage, record = Scs::FaultRecord::kInstructionAccessViolation,
            gdb_signal = 11;
            break;
        case FaultKind::Undefined: record = Scs::FaultRecord::kUndefinedInstruction; break;
        case FaultKind::InvalidState: record = Scs::FaultRecord::kInvalidState; break;
        case FaultKind::NoCoprocessor: record = Scs::FaultRecord::kNoCoprocessor; break;
        case FaultKind::InvalidReturn: record = Scs::FaultRecord::kInvalidPc; break;
        case FaultKind::Unaligned: record = Scs::FaultRecord::kUnaligned, gdb_signal = 10; break;
        case FaultKind::DivideByZero:
            record = Scs::FaultRecord::kDivideByZero, gdb_signal = 8;
            break;
        case FaultKind::Breakpoint:
            exception = Nvic::kHardFault, record = Scs::FaultRecord::kDebugEvent, gdb_signal = 5;
            break;
        case FaultKind::SupervisorCall: exception = Nvic::kSvCall; break;
    }
    const Nvic::Synchronous target = nvic().synchronous(exception, masks());
    const std::string name =
        kind == FaultKind::SupervisorCall ? std::string("supervisor call") : fault_name(exception);
    if (target.lockup) {
        if (record) board_.scs().record_fault(*record, address);
        if (debug_)
            debug_->faulted(gdb_signal, name + " where even HardFault cannot be taken: " + what);
        lockup(name + " where even HardFault cannot be taken (" +
               exception_name(static_cast<int>(ipsr())) + " active or FAULTMASK set): " + what +
               " at " + image_.describe(pc_));
        return;
    }
    if (kind == FaultKind::SupervisorCall && !target.forced) {
        // SVCall is taken like any exception, at the next boundary: from here.
        nvic().set_pending_quietly(Nvic::kSvCall);
        return;
    }
    if (record) board_.scs().record_fault(*record, address);
    if (target.forced) board_.scs().record_fault(Scs::FaultRecord::kForced);
    note_fault(name + ", " + what + (target.forced ? ", taken as HardFault (FORCED)" : ""),
               kind == FaultKind::Fetch || kind == FaultKind::ExecuteNever);
    fault_exception_ = target.exception;
    // With a debugger attached it sees the fault at the handler's first
    // instruction, the faulting frame stacked below.
    if (enter_exception(target.exception, false) && debug_)
        debug_->faulted(gdb_signal, name + ", " + what);
}

void ArmCore::lockup(const std::string& what) {
    if (debug_ && !debug_->fault_pending()) debug_->faulted(11, "the core locked up: " + what);
    board_.raise_fault("the core locked up: " + what);
    stop_ = true;
}

void ArmCore::settle_fault() {
    const std::string text = *fault_taken_;
    fault_taken_.reset();
    board_.raise_fault(text);
}

// ---- running -------------------------------------------------------------------

void ArmCore::run() {
    stop_ = false;
    running_ = true;
    // A block a debugger stopped inside runs to its end before the core stops.
    while ((!stop_ || (debug_ && debug_->inside_block())) && !board_.fault()) {
        if (rewatch_) unwatch_all();
        if (debug_) {
            debug_->at_boundary();
            if (board_.fault()) break;
        }
        const bool inside = debug_ && debug_->inside_block();
        if (const auto exception = inside ? std::nullopt : next_exception()) {
            // The entry's own cycles may reach the deadline: the handler waits for the next run.
            if (!enter_exception(*exception, false) || stop_) continue;
        }
        // A fault handler that neither settles in a loop nor returns ends the run
        // a millisecond after the fault all the same.
        if (fault_taken_ && board_.now() - fault_time_ > std::chrono::milliseconds(1)) {
            settle_fault();
            break;
        }
        engine_fault_.reset();
        restart_block_ = false;
        if (pc_ != resumed_at_) resumed_at_ = kNotResumed;  // an exception or the debugger moved on
        stopped_in_hook_ = false;
        ++statistics_.starts;
        const engine_stores::Serving serving(store_ram_);
        if (debug_) debug_->before_run();
        resume_at_.reset();
        const uc_err err = uc_emu_start(uc_, pc_ | 1u, 0xFFFFFFFEu, 0, 0);
        pc_ = resume_at_ ? *resume_at_ : reg(UC_ARM_REG_PC);
        // The engine leaves its loop after a WFI, and refuses a WFE.
        const bool waits = block_ != nullptr && block_->ends_in_wait &&
                           pc_ == block_->start + block_->size && !engine_fault_ &&
                           (err == UC_ERR_OK || err == UC_ERR_INSN_INVALID);
        const bool stopped_inside =
            debug_ && debug_->stopped_inside_block(err != UC_ERR_OK || engine_fault_);
        if (!stopped_inside) {
            // A stop asked for in a block's hook comes before the block runs: the
            // engine goes on at its start, and it counts when it has run.
            if (stopped_in_hook_ && block_ != nullptr && pc_ == block_->start && !engine_fault_) {
                block_ = nullptr;
                resumed_at_ = pc_;
                resumed_after_skip_ = skip_requested_;
            }
            end_block(pc_);
        }
        if (restart_block_) continue;
        if (engine_fault_) {
            const auto [kind, address] = *engine_fault_;
            engine_fault_.reset();
            if (kind == FaultKind::Fetch || kind == FaultKind::ExecuteNever) pc_ = address;
            take_fault(kind, address, engine_fault_text_);
            continue;
        }
        if (waits) {
            if (err == UC_ERR_INSN_INVALID) set_reg(UC_ARM_REG_PC, pc_ | 1u);
            sleep(pc_ - 2);
            continue;
        }
        if (err == UC_ERR_INSN_INVALID) {
            // A branch that cleared the Thumb bit faults at its target.
            if ((reg(UC_ARM_REG_XPSR) & 0x01000000u) == 0) {
                set_reg(UC_ARM_REG_XPSR, reg(UC_ARM_REG_XPSR) | 0x01000000u);
                take_fault(FaultKind::InvalidState, pc_,
                           describe_engine_fault(FaultKind::InvalidState, pc_));
            } else {
                take_fault(FaultKind::Undefined, pc_,
                           describe_engine_fault(FaultKind::Undefined, pc_));
            }
            continue;
        }
        if (err != UC_ERR_OK) {
            take_fault(FaultKind::Undefined, pc_,
                       std::string("the engine stopped: ") + uc_strerror(err));
            continue;
        }
        if (skip_requested_ && !stopped_inside) skip_loop();
    }
    // A lockup stops in the debugger before the run ends.
    if (debug_ && board_.fault()) debug_->at_boundary();
    running_ = false;
}

void ArmCore::sleep(std::uint32_t at) {
    // WFI and WFE wake on an exception that would preempt were PRIMASK clear; it is
    // then taken if PRIMASK allows. Until one is due, time goes on event by event.
    while (!stop_ && !board_.fault()) {
        Nvic::Masks wake = masks();
        wake.primask = false;
        if (nvic().highest_pending() && nvic().to_take(wake)) return;
        if (board_.scs().systick_interrupts() && !something_can_end_wait(wake)) {
            board_.raise_fault("the image waits for an interrupt at " + image_.describe(at) +
                               " that nothing will raise: " + why_no_interrupt(wake));
            return;
        }
        const Duration now = board_.now();
        const Duration event = board_.next_event_time(false);
        if (event == Duration::max()) return;
        ++statistics_.sleeps;
        skip_for(std::max(event - now, board_.rcc().hclk_cycle()));
    }
}

void ArmCore::attach_debugger(DebugHooks& hooks) {
    debug_ = std::make_unique<ArmDebug>(*this, hooks);
}

DebugHooks& ArmCore::serve_gdb(int port, bool wait) {
    gdb_server_ = start_gdb_server(port, wait);
    attach_debugger(*gdb_server_);
    return *gdb_server_;
}

void ArmCore::end_debugging(int exit_code) {
    if (debug_) debug_->finish(exit_code);
    debug_.reset();
}

ArmCore::Statistics ArmCore::statistics() const { return statistics_; }

}  // namespace sim
