#include "arm_core.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "arm_debug.h"
#include "board.h"
#include "gdb_server.h"

namespace sim {

namespace {

// The engine's exception numbers (those of the CPU model it is built from).
enum EngineException : std::uint32_t {
    kEngineUndefined = 1,
    kEngineSvc = 2,
    kEngineBreakpoint = 7,
    kEngineExceptionExit = 8,
    kEngineNoCoprocessor = 17,
    kEngineInvalidState = 18,
    kEngineUnaligned = 22,
    kEngineDivideByZero = 23,
    kEngineHalt = 0x10001,  // WFI
};

constexpr int kHardFault = 3, kBusFault = 5, kUsageFault = 6, kSvc = 11;

// The registers that make a loop iteration's state, in one batch read.
constexpr std::array<int, 17> kLoopRegisters{
    UC_ARM_REG_R0,   UC_ARM_REG_R1,     UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
    UC_ARM_REG_R5,   UC_ARM_REG_R6,     UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
    UC_ARM_REG_R10,  UC_ARM_REG_R11,    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
    UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK};
// A poll loop that is no fixed point (a counted wait, say) is looked at again
// only after this many more turns, so the check costs nothing there.
constexpr int kGiveUpTurns = 4096;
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
    reset();
}

ArmCore::~ArmCore() {
    debug_.reset();  // its hooks go before the engine
    if (uc_ != nullptr) uc_close(uc_);
}

std::uint32_t ArmCore::reg(int id) const {
    std::uint32_t value = 0;
    uc_reg_read(uc_, id, &value);
    return value;
}

void ArmCore::set_reg(int id, std::uint32_t value) { uc_reg_write(uc_, id, &value); }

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
    pending_.fill(false);
    active_.clear();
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
    if (cached.first == key && cached.second != nullptr) return *cached.second;
    if (auto it = blocks_by_start_.find(key); it != blocks_by_start_.end()) {
        cached = {key, &it->second};
        return it->second;
    }
    Block block;
    block.start = start;
    block.size = size;
    block.in_flash = (start >= kFlashBase && start < kFlashBase + kFlashSize) || start < kFlashSize;
    std::uint32_t at = 0;
    bool registers_known = true;
    std::uint32_t written = 0, read_first = 0;
    while (at < size) {
        std::uint16_t hw[2] = {0, 0};
        read_memory(start + at, hw, at + 4 <= size ? 4 : 2);
        const ThumbInstruction in = decode_thumb(hw[0], hw[1]);
        block.cycles += in.cycles;
        block.effects = block.effects || in.effects;
        if (in.device_access) block.device_accesses.push_back(block.cycles);
        registers_known = registers_known && in.registers_known;
        read_first |= in.reads & ~written;
        written |= in.writes;
        if (in.load_base >= 0)
            block.loads.push_back({in.load_base, in.load_index, in.load_offset, in.load_size});
        at += in.length;
    }
    block.stateless = registers_known && !block.effects && (read_first & written) == 0;
    Block& stored = blocks_by_start_.emplace(key, std::move(block)).first->second;
    cached = {key, &stored};
    return stored;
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
    block_ = &block_at(start, size);
    block_cycles_done_ = 0;
    device_access_ = 0;
    previous_block_reads_.swap(block_reads_);
    block_reads_.clear();
    ++statistics_.blocks;
    if (block_->effects) ++effects_serial_;
    const bool stopping = stop_at_next_block_;
    if (stop_at_next_block_) {
        stop_at_next_block_ = false;
        uc_emu_stop(uc_);
    }
    watch_loop(start);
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
        uc_emu_stop(uc_);
    }
}

void ArmCore::on_block(uc_struct*, std::uint64_t address, std::uint32_t size, void* self) {
    auto& core = *static_cast<ArmCore*>(self);
    const auto start = static_cast<std::uint32_t>(address);
    const auto hook =
        core.debug_ ? core.debug_->block_hook(start, size) : ArmDebug::BlockHook::Begin;
    if (hook == ArmDebug::BlockHook::Rest) return;
    core.end_block(start);
    if (hook == ArmDebug::BlockHook::Begin) core.begin_block(start, size);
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
    core.engine_fault_ = {fetch ? FaultKind::Fetch : FaultKind::Bus, core.bad_address_};
    core.engine_fault_text_ =
        std::string(what) + " " + hex(core.bad_address_) +
        (type == UC_MEM_WRITE_PROT ? " (flash is read-only)" : ", where nothing is mapped");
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
    bool repeats = false;
    for (std::size_t i = 0; i < recent_heads_.size(); ++i)
        repeats = repeats || (recent_heads_[i] == start && recent_serials_[i] == effects_serial_);
    recent_heads_[recent_next_] = start;
    recent_serials_[recent_next_] = effects_serial_;
    recent_next_ = (recent_next_ + 1) % recent_heads_.size();
    // A loop just skipped goes on as it was until something changes: the skip
    // already took it as far as it could go.
    if (!repeats || effects_serial_ == skipped_serial_) return;
    if (block_->given_up_turns > 0) {
        --block_->given_up_turns;
        return;
    }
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
        uc_emu_stop(uc_);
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

bool ArmCore::waits_forever(Duration change, Duration event, std::uint32_t head) {
    if (change != Duration::max() || event != Duration::max()) return false;
    board_.raise_fault(
        "the image waits in a loop at " + image_.describe(head) +
        " that nothing will end: no interrupt is due and nothing it reads will change");
    return true;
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
    if (fault_taken_ && !active_.empty()) {
        settle_fault();  // the fault handler has come to rest in its loop
        return;
    }
    const Duration period = skip_period_;
    if (period <= Duration::zero()) return;
    const std::optional<Duration> change = next_change_read(loop_.reads);
    if (!change) return;  // a register that may change at any moment: run the loop
    const Duration event = board_.next_event_time();
    const Duration now = board_.now();
    if (waits_forever(*change, event, loop_.head)) return;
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
    skip_for(event - now);
    loop_.valid = false;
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
    if (fault_taken_ && !active_.empty()) {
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
    if (waits_forever(*change, event, start)) return;
    if (*change <= event) {
        skipped_serial_ = effects_serial_;
        // A turn is the block and its branch back to itself.
        if (*change > now)
            skip_turns(*change, board_.rcc().hclk_cycle() * cycles_of(*block_, start));
        return;
    }
    if (event <= now) return;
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
        if (enter_exception(*exception, false)) set_reg(UC_ARM_REG_PC, pc_ | 1u);
    }
}

// ---- exceptions ----------------------------------------------------------------

int ArmCore::exception_priority(int exception) const {
    if (exception == 2) return -2;  // NMI
    if (exception == kHardFault) return -1;
    const int group_bits = static_cast<int>(board_.scs().priority_group());
    const int raw = board_.scs().exception_priority(exception);
    // Only the group priority decides preemption; the subpriority bits below it do not.
    return raw & ~((2 << group_bits) - 1) & 0xFF;
}

int ArmCore::execution_priority() const {
    int priority = 256;
    for (const int active : active_) priority = std::min(priority, exception_priority(active));
    std::array<int, 3> ids{UC_ARM_REG_FAULTMASK, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI};
    std::array<std::uint32_t, 3> masks{};
    std::array<void*, 3> slots{&masks[0], &masks[1], &masks[2]};
    uc_reg_read_batch(uc_, ids.data(), slots.data(), 3);
    if ((masks[0] & 1u) != 0) return -1;
    if ((masks[1] & 1u) != 0) priority = std::min(priority, 0);
    const std::uint32_t basepri = masks[2] & 0xFFu;
    if (basepri != 0) priority = std::min(priority, static_cast<int>(basepri & 0xF0u));
    return priority;
}

std::optional<int> ArmCore::next_exception() const {
    if (std::none_of(pending_.begin(), pending_.end(), [](bool p) { return p; }))
        return std::nullopt;
    std::optional<int> best;
    int best_priority = execution_priority();
    for (int n = 2; n < static_cast<int>(pending_.size()); ++n) {
        if (!pending_[n]) continue;
        const int priority = exception_priority(n);
        if (priority < best_priority) {
            best = n;
            best_priority = priority;
        }
    }
    return best;
}

void ArmCore::raise(int exception) {
    if (exception <= 0 || exception >= static_cast<int>(pending_.size())) return;
    pending_[exception] = true;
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
    pending_[exception] = false;
    if (!tail_chain) {
        // r0-r3, r12, lr, pc, xpsr as the frame holds them, then CONTROL and SP.
        std::array<int, 10> ids{UC_ARM_REG_R0,      UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                UC_ARM_REG_R12,     UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR,
                                UC_ARM_REG_CONTROL, UC_ARM_REG_SP};
        std::array<std::uint32_t, 10> values{};
        std::array<void*, 10> slots{};
        for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = &values[i];
        uc_reg_read_batch(uc_, ids.data(), slots.data(), static_cast<int>(ids.size()));
        if ((values[8] & 2u) != 0) {
            board_.raise_fault(
                "the image runs its thread on the process stack, which this core does not model");
            return false;
        }
        std::array<std::uint32_t, 8> frame{};
        std::copy_n(values.begin(), frame.size(), frame.begin());
        frame[6] = pc_;
        std::uint32_t sp = values[9];
        if (board_.scs().stack_aligned_on_entry() && (sp & 4u) != 0) {
            sp -= 4;
            frame[7] |= 1u << 9;  // the frame records the padding word
        }
        sp -= 32;
        if (!write_memory(sp, frame.data(), sizeof frame)) {
            // The stack has left RAM: the frame cannot be written.
            if (exception == kHardFault ||
                std::find(active_.begin(), active_.end(), kHardFault) != active_.end()) {
                lockup("the stack left RAM (SP " + hex(sp + 32) + ") while entering exception " +
                       std::to_string(exception));
                return false;
            }
            board_.scs().record_fault(Scs::FaultRecord::kStackingError, 0);
            take_fault(FaultKind::Bus, sp,
                       "the stack left RAM (SP " + hex(sp + 32) + ") while entering exception " +
                           std::to_string(exception));
            return false;
        }
        set_reg(UC_ARM_REG_SP, sp);
        set_reg(UC_ARM_REG_LR, active_.empty() ? 0xFFFFFFF9u : 0xFFFFFFF1u);
    }
    std::uint32_t vector = 0;
    if (!read_memory(board_.scs().vector_table() + 4u * static_cast<std::uint32_t>(exception),
                     &vector, 4) ||
        (vector & 1u) == 0) {
        lockup("the vector of exception " + std::to_string(exception) +
               " is no Thumb code address");
        return false;
    }
    const std::uint32_t flags = reg(UC_ARM_REG_XPSR) & 0xF8000000u;
    set_reg(UC_ARM_REG_XPSR, flags | 0x01000000u | static_cast<std::uint32_t>(exception));
    active_.push_back(exception);
    ++statistics_.exceptions;
    pc_ = vector & ~1u;
    ++effects_serial_;
    board_.elapse_cycles(tail_chain ? cycle_cost::kTailChain : cycle_cost::kExceptionEntry);
    return true;
}

void ArmCore::exception_return(std::uint32_t exc_return) {
    const bool to_thread = exc_return == 0xFFFFFFF9u || exc_return == 0xFFFFFFFDu;
    const bool valid =
        !active_.empty() &&
        (exc_return == 0xFFFFFFF1u ? active_.size() >= 2 : to_thread && active_.size() == 1);
    if (!valid) {
        take_fault(FaultKind::InvalidReturn, exc_return,
                   "bad exception return " + hex(exc_return) + " with " +
                       std::to_string(active_.size()) + " exception(s) active");
        return;
    }
    if (exc_return == 0xFFFFFFFDu) {
        board_.raise_fault(
            "the image returns to a thread on the process stack, which this core does not model");
        return;
    }
    active_.pop_back();
    ++effects_serial_;
    if (auto next = next_exception()) {
        // Tail-chaining: the frame stays on the stack for the next handler.
        set_reg(UC_ARM_REG_LR, exc_return);
        if (enter_exception(*next, true)) set_reg(UC_ARM_REG_PC, pc_ | 1u);
        return;
    }
    std::uint32_t sp = reg(UC_ARM_REG_SP);
    std::array<std::uint32_t, 8> frame{};
    if (!read_memory(sp, frame.data(), sizeof frame)) {
        lockup("the exception frame at " + hex(sp) + " lies outside RAM");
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
    uc_reg_write_batch(uc_, ids.data(), slots.data(), static_cast<int>(ids.size()));
    board_.elapse_cycles(cycle_cost::kExceptionReturn);
}

void ArmCore::on_interrupt(uc_struct* uc, std::uint32_t number, void* self) {
    auto& core = *static_cast<ArmCore*>(self);
    const std::uint32_t pc = core.reg(UC_ARM_REG_PC);
    switch (number) {
        case kEngineExceptionExit:
            core.end_block(pc);
            core.exception_return(pc | 1u);
            // The new PC makes the engine go on: a stop asked for meanwhile is asked again.
            if (core.stop_) uc_emu_stop(uc);
            return;
        case kEngineSvc:
            core.pending_[kSvc] = true;
            uc_emu_stop(uc);
            return;
        case kEngineHalt:
            // WFI: the core sleeps until an interrupt is due. A loop around it is a
            // fixed point like any other wait, and the skip finds the wake-up.
            return;
        case kEngineUndefined: core.engine_fault_ = {FaultKind::Undefined, pc}; break;
        case kEngineBreakpoint: core.engine_fault_ = {FaultKind::Undefined, pc}; break;
        case kEngineNoCoprocessor: core.engine_fault_ = {FaultKind::NoCoprocessor, pc}; break;
        case kEngineInvalidState: core.engine_fault_ = {FaultKind::InvalidState, pc}; break;
        case kEngineUnaligned: core.engine_fault_ = {FaultKind::Unaligned, pc}; break;
        case kEngineDivideByZero: core.engine_fault_ = {FaultKind::DivideByZero, pc}; break;
        default: core.engine_fault_ = {FaultKind::Undefined, pc}; break;
    }
    switch (number) {
        case kEngineUndefined: core.engine_fault_text_ = "an undefined instruction"; break;
        case kEngineBreakpoint:
            core.engine_fault_text_ = "a breakpoint instruction with no debugger attached";
            break;
        case kEngineNoCoprocessor:
            core.engine_fault_text_ = "a coprocessor instruction (this core has none)";
            break;
        case kEngineInvalidState:
            core.engine_fault_text_ = "a branch to ARM state, which a Cortex-M3 cannot run";
            break;
        case kEngineUnaligned: core.engine_fault_text_ = "an unaligned access"; break;
        case kEngineDivideByZero:
            core.engine_fault_text_ = "a division by zero with the trap enabled";
            break;
        default:
            core.engine_fault_text_ = "exception " + std::to_string(number) + " of the engine";
            break;
    }
    uc_emu_stop(uc);
}

// ---- faults --------------------------------------------------------------------

void ArmCore::take_fault(FaultKind kind, std::uint32_t address, const std::string& what) {
    int exception = kHardFault;
    Scs::FaultRecord record = Scs::FaultRecord::kUndefinedInstruction;
    std::string name;
    int gdb_signal =
        4;  // the debugger's view: SIGILL, SIGSEGV for accesses to nothing, SIGBUS, SIGFPE
    switch (kind) {
        case FaultKind::Bus:
            exception = kBusFault, record = Scs::FaultRecord::kPreciseBusError, name = "bus fault",
            gdb_signal = 11;
            break;
        case FaultKind::Fetch:
            exception = kBusFault, record = Scs::FaultRecord::kInstructionBusError,
            name = "bus fault", gdb_signal = 11;
            break;
        case FaultKind::Undefined:
            exception = kUsageFault, record = Scs::FaultRecord::kUndefinedInstruction,
            name = "usage fault";
            break;
        case FaultKind::InvalidState:
            exception = kUsageFault, record = Scs::FaultRecord::kInvalidState, name = "usage fault";
            break;
        case FaultKind::NoCoprocessor:
            exception = kUsageFault, record = Scs::FaultRecord::kNoCoprocessor,
            name = "usage fault";
            break;
        case FaultKind::InvalidReturn:
            exception = kUsageFault, record = Scs::FaultRecord::kInvalidPc, name = "usage fault";
            break;
        case FaultKind::Unaligned:
            exception = kUsageFault, record = Scs::FaultRecord::kUnaligned, name = "usage fault",
            gdb_signal = 10;
            break;
        case FaultKind::DivideByZero:
            exception = kUsageFault, record = Scs::FaultRecord::kDivideByZero, name = "usage fault",
            gdb_signal = 8;
            break;
    }
    board_.scs().record_fault(record, address);
    // A configurable fault that is disabled, or that cannot preempt what runs,
    // escalates to HardFault.
    const bool enabled = board_.scs().fault_enabled(exception);
    if (!enabled || exception_priority(exception) >= execution_priority()) {
        if (std::find(active_.begin(), active_.end(), kHardFault) != active_.end() ||
            execution_priority() < 0) {
            if (debug_)
                debug_->faulted(gdb_signal, name + " inside the HardFault handler: " + what);
            lockup(name + " inside the HardFault handler: " + what + " at " + image_.describe(pc_));
            return;
        }
        board_.scs().record_fault(Scs::FaultRecord::kForced, 0);
        exception = kHardFault;
    }
    if (!fault_taken_) {
        fault_taken_ =
            "hard fault of the image: " + name + ", " + what + ", at " + image_.describe(pc_) +
            (kind == FaultKind::Fetch ? ", reached from " + image_.describe(reg(UC_ARM_REG_LR))
                                      : "");
        fault_time_ = board_.now();
    }
    // With a debugger attached it sees the fault at the handler's first
    // instruction, the faulting frame stacked below.
    if (enter_exception(exception, false) && debug_)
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
        if (debug_) {
            debug_->at_boundary();
            if (board_.fault()) break;
        }
        const bool inside = debug_ && debug_->inside_block();
        if (const auto exception = inside ? std::nullopt : next_exception()) {
            if (!enter_exception(*exception, false)) continue;
        }
        // A fault handler that neither settles in a loop nor returns ends the run
        // a millisecond after the fault all the same.
        if (fault_taken_ && board_.now() - fault_time_ > std::chrono::milliseconds(1)) {
            settle_fault();
            break;
        }
        engine_fault_.reset();
        ++statistics_.starts;
        const uc_err err =
            uc_emu_start(uc_, pc_ | 1u, 0xFFFFFFFEu, 0, debug_ ? debug_->instruction_limit() : 0);
        pc_ = reg(UC_ARM_REG_PC);
        const bool stopped_inside =
            debug_ && debug_->stopped_inside_block(err != UC_ERR_OK || engine_fault_);
        if (!stopped_inside) end_block(pc_);
        if (engine_fault_) {
            const auto [kind, address] = *engine_fault_;
            engine_fault_.reset();
            if (kind == FaultKind::Fetch) pc_ = address;
            take_fault(kind, address, engine_fault_text_);
            continue;
        }
        if (err == UC_ERR_INSN_INVALID) {
            take_fault(FaultKind::Undefined, pc_, "an undefined instruction");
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
