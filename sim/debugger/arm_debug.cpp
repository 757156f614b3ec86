#include "arm_debug.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>

#include "arm_core.h"
#include "board.h"
#include "scs.h"

namespace sim {

namespace {

// Ctrl-C is looked for every this many blocks: a poll of the socket costs a
// system call, and at tens of millions of blocks a second this is still well
// under a millisecond of wall time between looks.
constexpr int kBlocksPerPoll = 4096;

constexpr int kSigTrap = 5, kSigAbort = 6;

int engine_register(CoreRegister reg) {
    switch (reg) {
        case CoreRegister::SP: return UC_ARM_REG_SP;
        case CoreRegister::LR: return UC_ARM_REG_LR;
        case CoreRegister::PC: return UC_ARM_REG_PC;
        case CoreRegister::XPSR: return UC_ARM_REG_XPSR;
        case CoreRegister::MSP: return UC_ARM_REG_MSP;
        case CoreRegister::PSP: return UC_ARM_REG_PSP;
        case CoreRegister::PRIMASK: return UC_ARM_REG_PRIMASK;
        case CoreRegister::BASEPRI: return UC_ARM_REG_BASEPRI;
        case CoreRegister::FAULTMASK: return UC_ARM_REG_FAULTMASK;
        case CoreRegister::CONTROL: return UC_ARM_REG_CONTROL;
        default: return UC_ARM_REG_R0 + static_cast<int>(reg);
    }
}

// Drops the engine's translations of code in [start, end): a translation made
// before a breakpoint was set there (or removed) or before instructions were
// counted does not know of it. A targeted removal, not a flush of the whole
// cache, which makes the engine touch all of its gigabyte of code buffer.
void drop_translations(uc_struct* uc, std::uint32_t start, std::uint32_t end) {
    uc_ctl_remove_cache(uc, std::uint64_t{start}, std::uint64_t{end});
}

void drop_all_translations(uc_struct* uc) {
    drop_translations(uc, 0, ArmCore::kFlashSize);
    drop_translations(uc, ArmCore::kFlashBase, ArmCore::kFlashBase + ArmCore::kFlashSize);
    drop_translations(uc, ArmCore::kRamBase, ArmCore::kRamBase + ArmCore::kRamSize);
}

// The code at address under both of its names (flash and its alias at 0), and
// the block that ends there: the engine ends a block in front of an exit.
void drop_translations_at(uc_struct* uc, std::uint32_t address) {
    constexpr std::uint32_t kBefore = 4, kAfter = 4;
    const auto both = [&](std::uint32_t at) {
        drop_translations(uc, at - std::min(at, kBefore), at + kAfter);
    };
    both(address);
    if (address >= ArmCore::kFlashBase && address - ArmCore::kFlashBase < ArmCore::kFlashSize)
        both(address - ArmCore::kFlashBase);
    else if (address < ArmCore::kFlashSize)
        both(address + ArmCore::kFlashBase);
}

bool overlaps(std::uint32_t a, std::uint32_t a_length, std::uint32_t b, std::uint32_t b_length) {
    return std::uint64_t{a} < std::uint64_t{b} + b_length &&
           std::uint64_t{b} < std::uint64_t{a} + a_length;
}

}  // namespace

ArmDebug::ArmDebug(ArmCore& core, DebugHooks& hooks) : core_(core), hooks_(hooks) {
    StopEvent reset;
    reset.reason = StopEvent::Reason::ResetVector;
    pending_ = reset;
}

// ---- registers and memory --------------------------------------------------------

std::uint32_t ArmDebug::read_register(CoreRegister reg) {
    // The engine's PC is that of its last block while the core holds its own.
    if (reg == CoreRegister::PC) return core_.pc_;
    return core_.reg(engine_register(reg));
}

void ArmDebug::write_register(CoreRegister reg, std::uint32_t value) {
    if (reg == CoreRegister::PC) {
        core_.pc_ = value & ~1u;
        core_.set_reg(UC_ARM_REG_PC, value | 1u);
        return;
    }
    core_.set_reg(engine_register(reg), value);
}

bool ArmDebug::in_engine_memory(std::uint32_t address, std::uint32_t length) const {
    const auto inside = [&](std::uint32_t base, std::uint32_t size) {
        return address >= base && address - base <= size && size - (address - base) >= length;
    };
    return inside(ArmCore::kRamBase, ArmCore::kRamSize) ||
           inside(ArmCore::kFlashBase, ArmCore::kFlashSize) || inside(0, ArmCore::kFlashSize);
}

bool ArmDebug::read_memory(std::uint32_t address, std::span<std::uint8_t> out) {
    const auto length = static_cast<std::uint32_t>(out.size());
    if (in_engine_memory(address, length))
        return core_.read_memory(address, out.data(), out.size());
    // Device registers are read a word at a time, each word once, as the bus does.
    const bool stop = core_.stop_;
    bool ok = true;
    std::string unmodelled;  // the registers of this read noted for the first time
    for (std::uint32_t at = 0; at < length && ok;) {
        const std::uint32_t here = address + at;
        std::optional<std::uint32_t> word;
        if (here >= ArmCore::kScsBase && here - ArmCore::kScsBase < ArmCore::kScsSize) {
            word = scs_word((here - ArmCore::kScsBase) & ~3u);
        } else {
            std::string name;
            word = core_.board_.debugger_read(here & ~3u, &name);
            if (!name.empty() && noted_unmodelled_.insert(name).second)
                unmodelled += (unmodelled.empty() ? "" : ", ") + name;
        }
        if (!word) {
            ok = false;
            break;
        }
        for (std::uint32_t lane = here & 3u; lane < 4 && at < length; ++lane, ++at)
            out[at] = static_cast<std::uint8_t>(*word >> (8 * lane));
    }
    core_.stop_ = stop;  // a refused access asked the core to stop; it is halted anyway
    if (!unmodelled.empty())
        std::fprintf(stderr, "gdb: not modelled by the board, read as 0 (their reset value): %s\n",
                     unmodelled.c_str());
    return ok;
}

// The system control space as the debugger reads it: every register the
// architecture defines for a Cortex-M3 r1p1, none of them changed by the read
// (SysTick's COUNTFLAG stays set), reserved words as zero.
std::optional<std::uint32_t> ArmDebug::scs_word(std::uint32_t offset) const {
    Scs& scs = core_.board_.scs();
    const auto modelled = [&]() { return core_.board_.debugger_read(ArmCore::kScsBase + offset); };
    constexpr std::uint32_t kIcsr = 0xD04;
    // CPUID, then the feature registers ID_PFR0 to ID_ISAR4 from 0xD40.
    constexpr std::array<std::uint32_t, 13> kFeatures{
        0x00000030, 0x00000200, 0x00100000, 0x00000000, 0x00100030, 0x00000000, 0x01000000,
        0x00000000, 0x01141110, 0x02111000, 0x21112231, 0x01111110, 0x01310102};
    switch (offset) {
        case 0x004: return 2;  // ICTR: up to 96 interrupt lines
        case 0x010: return scs.systick_ctrl();
        case 0x014:
        case 0x018:
        case 0x01C:
        case 0xD00:
        case 0xD08:
        case 0xD0C:
        case 0xD14:
        case 0xD18:
        case 0xD1C:
        case 0xD20:
        case 0xD24:
        case 0xD28:
        case 0xD2C:
        case 0xD38: return modelled();
        case kIcsr: return icsr();
        case 0xDF0: return 0x00030003;  // DHCSR: debug enabled, the core halted, registers ready
        default: break;
    }
    if (offset >= 0xD40 && offset < 0xD40 + 4 * kFeatures.size())
        return kFeatures[(offset - 0xD40) / 4];
    // The NVIC: enables (ISER and ICER read alike) and priorities as modelled;
    // no peripheral interrupt is ever pending or active on this board.
    if (offset >= 0x100 && offset < 0x10C) return modelled();
    if (offset >= 0x180 && offset < 0x18C)
        return core_.board_.debugger_read(ArmCore::kScsBase + offset - 0x80);
    if (offset >= 0x400 && offset < 0x444) return modelled();
    return 0;
}

// ICSR as the interrupt controller holds it: the active and the pending vector,
// RETTOBASE, and the pending bits of NMI, PendSV and SysTick.
std::uint32_t ArmDebug::icsr() const { return core_.nvic().read(0xD04).value_or(0); }

bool ArmDebug::write_memory(std::uint32_t address, std::span<const std::uint8_t> in) {
    const auto length = static_cast<std::uint32_t>(in.size());
    if (address >= ArmCore::kRamBase && address - ArmCore::kRamBase <= ArmCore::kRamSize &&
        ArmCore::kRamSize - (address - ArmCore::kRamBase) >= length)
        return core_.write_memory(address, in.data(), in.size());
    if (in_engine_memory(address, length)) return program_flash(address, in);
    // A device register takes the bytes of a word in their lanes, the others
    // zero, as from a byte or halfword store of the image.
    const bool stop = core_.stop_;
    bool ok = true;
    for (std::uint32_t at = 0; at < length && ok;) {
        const std::uint32_t here = address + at;
        std::uint32_t lanes = 0;
        for (std::uint32_t lane = here & 3u; lane < 4 && at < length; ++lane, ++at)
            lanes |= std::uint32_t{in[at]} << (8 * lane);
        ok = core_.board_.debugger_write(here & ~3u, lanes);
    }
    core_.stop_ = stop;
    return ok;
}

// gdb's `load` writes the image into flash as a probe programs it: the pages
// erased, the bytes in place, the engine translates the code there anew, and the core's timing of
// its blocks is rebuilt at the next reset (`monitor reset`), which then starts
// the new image from its own vector table.
bool ArmDebug::program_flash(std::uint32_t address, std::span<const std::uint8_t> in) {
    const std::uint32_t offset =
        address >= ArmCore::kFlashBase ? address - ArmCore::kFlashBase : address;
    // As a probe does, each 1 KB page is erased before its first bytes of this
    // load are written; the pages the image does not reach keep what they held.
    constexpr std::uint32_t kPage = 1024;
    for (std::uint32_t page = offset / kPage; page <= (offset + in.size() - 1) / kPage; ++page) {
        if (erased_pages_.insert(page).second)
            std::fill_n(core_.flash_.begin() + page * kPage, kPage, std::uint8_t{0xFF});
    }
    std::memcpy(core_.flash_.data() + offset, in.data(), in.size());
    const auto end = static_cast<std::uint32_t>(offset + in.size());
    drop_translations(core_.uc_, offset, end);
    drop_translations(core_.uc_, ArmCore::kFlashBase + offset, ArmCore::kFlashBase + end);
    flash_programmed_ = true;
    return true;
}

bool ArmDebug::has_read_effects(std::uint32_t address) const {
    // Any peripheral register may clear a flag when read; the system control
    // space is read through a view of its own, without effects.
    return address >= ArmCore::kPeriphBase && address - ArmCore::kPeriphBase < ArmCore::kPeriphSize;
}

Duration ArmDebug::virtual_time() const { return core_.board_.now(); }

// ---- breakpoints and watchpoints ---------------------------------------------------

// Breakpoints are exits of the engine: it ends its block before the instruction
// and stops there with an exact PC. (An instruction hook would do too, but while
// one exists the engine no longer restores the PC of a block it stops in front
// of, which the core's own stops rely on.)
void ArmDebug::set_breakpoint(std::uint32_t address, bool on) {
    address &= ~1u;
    const auto it = breakpoints_.find(address);
    if (on) {
        if (++breakpoints_[address] > 1) return;
    } else {
        if (it == breakpoints_.end() || --it->second > 0) return;
        breakpoints_.erase(it);
    }
    set_exits(std::nullopt);
}

void ArmDebug::set_exits(std::optional<std::uint32_t> except) {
    std::set<std::uint32_t> now;
    for (const auto& [address, count] : breakpoints_)
        if (address != except) now.insert(address);
    if (now == exits_) return;
    // The engine checks for an exit as it translates: code translated before an
    // exit came or went there must be translated again.
    std::vector<std::uint32_t> changed;
    std::set_symmetric_difference(now.begin(), now.end(), exits_.begin(), exits_.end(),
                                  std::back_inserter(changed));
    for (const std::uint32_t address : changed) drop_translations_at(core_.uc_, address);
    exits_ = std::move(now);
    std::vector<std::uint64_t> exits{0xFFFFFFFEu};  // the core's own, which nothing reaches
    exits.insert(exits.end(), exits_.begin(), exits_.end());
    uc_ctl_set_exits(core_.uc_, exits.data(), exits.size());
}

// A watchpoint on RAM watches for a change of its bytes, looked at as every
// block begins: the engine then lets that block run and stops after it, as for
// the core's own stops. (Its memory hooks, or the page served as a device, would
// leave a block early at such a stop and run its start again.) So a store of the
// value already there is not seen, which gdb would not report anyway, and RAM is
// watched for writes only.
bool ArmDebug::set_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind,
                              bool on) {
    const bool in_ram = address >= ArmCore::kRamBase &&
                        address - ArmCore::kRamBase < ArmCore::kRamSize &&
                        ArmCore::kRamSize - (address - ArmCore::kRamBase) >= length;
    const bool on_device =
        (address >= ArmCore::kPeriphBase &&
         address - ArmCore::kPeriphBase < ArmCore::kPeriphSize) ||
        (address >= ArmCore::kScsBase && address - ArmCore::kScsBase < ArmCore::kScsSize);
    if (length == 0 || length > 8 || (!in_ram && !on_device) ||
        (in_ram && kind != WatchKind::Write))
        return false;
    const auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) {
        return w.address == address && w.length == length && w.kind == kind;
    });
    if (!on) {
        if (it != watches_.end() && --it->count == 0) watches_.erase(it);
        return true;
    }
    if (it != watches_.end()) {
        ++it->count;
        return true;
    }
    Watch watch{address, length, kind, 1, in_ram, {}};
    if (in_ram) core_.read_memory(address, watch.seen.data(), length);
    watches_.push_back(watch);
    return true;
}

bool ArmDebug::look_at_ram() {
    for (Watch& w : watches_) {
        if (!w.in_ram) continue;
        std::array<std::uint8_t, 8> now{};
        core_.read_memory(w.address, now.data(), w.length);
        if (std::memcmp(now.data(), w.seen.data(), w.length) == 0) continue;
        w.seen = now;
        watch_hit(w.address, w.kind);
        return true;
    }
    return false;
}

void ArmDebug::device_access(std::uint32_t address, unsigned size, bool write) {
    for (const Watch& w : watches_) {
        if (w.in_ram || !overlaps(w.address, w.length, address, size)) continue;
        if ((w.kind == WatchKind::Write && !write) || (w.kind == WatchKind::Read && write))
            continue;
        watch_hit(w.address, w.kind);
        device_hit_ = true;  // inside a device access: the stop waits for the next block
        return;
    }
}

void ArmDebug::watch_hit(std::uint32_t address, WatchKind kind) {
    if (pending_ && pending_->reason != StopEvent::Reason::Step) return;
    StopEvent hit;
    hit.reason = StopEvent::Reason::Watchpoint;
    hit.address = address;
    hit.watch = kind;
    pending_ = hit;
}

// ---- stops ------------------------------------------------------------------------

// A stop asked for from a block hook comes before the block runs, with the PC at
// its start; the core, having begun the block, takes it as run. When the core
// stops there anyway it does so here as well; else the block is left begun, not
// run, and the engine's block from there is taken as its rest.
void ArmDebug::block_begun(std::uint32_t start, bool core_stops) {
    bool stop = device_hit_;
    device_hit_ = false;
    if (!watches_.empty() && !pending_) stop = look_at_ram() || stop;
    if (++polls_ >= kBlocksPerPoll) {
        polls_ = 0;
        if (!pending_ && hooks_.interrupt_requested()) {
            StopEvent interrupted;
            interrupted.reason = StopEvent::Reason::Interrupted;
            interrupted.signal = 2;
            pending_ = interrupted;
            stop = true;
        }
    }
    if (!stop) return;
    if (!core_stops && !stop_due()) stopped_before_ = start;
    uc_emu_stop(core_.uc_);
}

void ArmDebug::faulted(int signal, const std::string& what) {
    fault_signal_ = signal;
    StopEvent fault;
    fault.reason = StopEvent::Reason::Fault;
    fault.signal = signal;
    fault.description = what;
    pending_ = fault;
    if (core_.running_) core_.stop_engine();
}

void ArmDebug::at_boundary() {
    while (pending_) {
        const StopEvent why = *pending_;
        pending_.reset();
        const ResumeAction action = hooks_.halted(*this, why);
        erased_pages_.clear();  // a load is one halt's writes
        stepping_ = false;
        switch (action) {
            case ResumeAction::Step: stepping_ = true; break;
            case ResumeAction::Continue:
            case ResumeAction::Detach: break;
            case ResumeAction::Kill:
                reset_requested_ = false;
                core_.board_.raise_fault(std::string(kEndedByDebugger));
                return;
        }
        if (reset_requested_) {
            reset_requested_ = false;
            stepping_ = false;
            resume_pc_.reset();
            core_.stop_at_next_block_ = false;
            core_.skip_requested_ = false;
            core_.board_.reset_devices(ResetSource::Pin);
            core_.reset();
            if (flash_programmed_) {
                // The blocks' timings were taken from the image that ran before.
                flash_programmed_ = false;
                core_.blocks_by_start_.clear();
                core_.block_cache_.fill({});
            }
            StopEvent reset;
            reset.reason = StopEvent::Reason::ResetVector;
            pending_ = reset;
        }
    }
}

// A reset of core and chip: registers from the vector table, nothing pending or
// active, RAM as it was, the chip's devices stopped with their clocks off and the
// core on the internal oscillator. What lies outside the chip (cells, LCD, keys)
// and what the board recorded stay.
void ArmDebug::request_reset() { reset_requested_ = true; }

bool ArmDebug::stop_due() const {
    return core_.stop_ || core_.skip_requested_ || core_.next_exception().has_value();
}

void ArmDebug::before_run() {
    // An instruction with a breakpoint runs once when the core resumes at it.
    stepping_over_ = breakpoints_.contains(core_.pc_);
    if (stepping_over_) set_exits(core_.pc_);
    finishing_ = !stepping_ && !stepping_over_ && resume_pc_ && stop_due();
    const bool one_instruction = stepping_ || finishing_ || stepping_over_;
    instructions_ = 0;
    if (one_instruction == (step_hook_ != 0)) return;
    // The hook is part of the code the engine translates while it exists: what
    // was translated before it came, or while it was there, is dropped. (The
    // engine's own instruction count would do the same with a flush of its whole
    // code buffer when counting ends, which leaves a gigabyte of memory in use.)
    drop_all_translations(core_.uc_);
    if (one_instruction) {
        uc_hook_add(core_.uc_, &step_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(on_instruction),
                    this, 1, 0);
    } else {
        remove_step_hook();
    }
}

// The engine frees a deleted hook only when a run of it ends; until then the
// hook still counts as present, and a code hook changes where the engine leaves
// its PC when it is stopped in front of a block, which is where the core takes
// an exception. So the hook goes with a run that executes nothing (an exit at
// the PC), and the run that follows is the one without a debugger.
void ArmDebug::remove_step_hook() {
    uc_hook_del(core_.uc_, step_hook_);
    step_hook_ = 0;
    const std::uint64_t here = core_.pc_;
    uc_ctl_set_exits(core_.uc_, &here, 1);
    drop_translations_at(core_.uc_, core_.pc_);
    uc_emu_start(core_.uc_, core_.pc_ | 1u, 0xFFFFFFFEu, 0, 0);
    drop_translations_at(core_.uc_, core_.pc_);
    std::vector<std::uint64_t> exits{0xFFFFFFFEu};
    exits.insert(exits.end(), exits_.begin(), exits_.end());
    uc_ctl_set_exits(core_.uc_, exits.data(), exits.size());
    core_.set_reg(UC_ARM_REG_PC, core_.pc_ | 1u);
}

void ArmDebug::on_instruction(uc_struct* uc, std::uint64_t, std::uint32_t, void* self) {
    // Called before each instruction: the second one is not run.
    if (++static_cast<ArmDebug*>(self)->instructions_ > 1) uc_emu_stop(uc);
}

ArmDebug::~ArmDebug() {
    if (step_hook_ != 0) uc_hook_del(core_.uc_, step_hook_);
}

bool ArmDebug::stopped_inside_block(bool engine_error) {
    const bool stepped = stepping_ || finishing_ || stepping_over_;
    // While the engine counts instructions it leaves its PC as it was when it stops
    // in front of a block (a stop asked for in that block's hook) instead of
    // setting it to the block's start: a step that reached a new block and stands
    // outside it has not run any of it.
    if (stepped && entered_ && !engine_error &&
        (core_.pc_ < entered_->first || core_.pc_ >= entered_->first + entered_->second)) {
        core_.pc_ = entered_->first;
        core_.set_reg(UC_ARM_REG_PC, entered_->first | 1u);
    }
    entered_.reset();
    const std::uint32_t pc = core_.pc_;
    if (stepping_over_) set_exits(std::nullopt);
    if (!pending_ && !engine_error && (stepping_ || breakpoints_.contains(pc))) {
        StopEvent stop;
        stop.reason = stepping_ ? StopEvent::Reason::Step : StopEvent::Reason::Breakpoint;
        stop.address = pc;
        pending_ = stop;
    }
    stepping_ = finishing_ = stepping_over_ = false;
    // The rest of a halted block that a breakpoint cut short is still inside it,
    // and a block this stop came before has not run.
    const bool cut_rest = rest_end_ == pc && core_.block_ != nullptr &&
                          pc != core_.block_->start + core_.block_->size;
    const bool before =
        stopped_before_ == pc && core_.block_ != nullptr && core_.block_->start == pc;
    rest_end_.reset();
    resume_pc_.reset();
    stopped_before_.reset();
    if (engine_error || core_.block_ == nullptr || !(stepped || cut_rest || before)) return false;
    resume_pc_ = pc;
    return true;
}

ArmDebug::BlockHook ArmDebug::block_hook(std::uint32_t start, std::uint32_t size) {
    if (resume_pc_ == start) {
        resume_pc_.reset();
        rest_end_ = start + size;
        return BlockHook::Rest;
    }
    // Else the debugger moved the PC: the halted block ends here.
    resume_pc_.reset();
    if (stepping_ || finishing_ || stepping_over_) entered_ = {start, size};
    if (finishing_ || (stepping_ && stop_due())) return BlockHook::End;
    return BlockHook::Begin;
}

void ArmDebug::finish(int exit_code) {
    StopEvent end;
    end.reason = StopEvent::Reason::Finished;
    end.exit_code = exit_code;
    const auto& fault = core_.board_.fault();
    end.signal = !fault ? kSigTrap : fault_signal_ != 0 ? fault_signal_ : kSigAbort;
    if (fault) end.description = *fault;
    hooks_.halted(*this, end);
}

}  // namespace sim
