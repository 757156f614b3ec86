// The second core of the board: the unchanged ARM image (the bytes we flash)
// executed by an emulated Cortex-M3 (the Unicorn engine, M-class), its
// peripheral and system-control accesses served by the board's own device
// models, its time counted in guest cycles (thumb_timing.h).
//
// Memory as on the STM32F103: 64 KB of flash at 0x08000000 and its alias at 0,
// 20 KB of RAM at 0x20000000, the peripherals at 0x40000000-0x4002FFFF and the
// system control space at 0xE000E000. Anything else is nothing: an access to
// it is a bus fault.
//
// Exceptions are the core's own work here (the engine models no NVIC): they
// are taken at block boundaries through the image's vector table, with the
// architectural frame, EXC_RETURN, priorities by the SCS's priority registers
// and grouping, tail-chaining, and escalation to HardFault; a fault taken ends
// the run once the image's handler has settled, naming the fault, the PC and
// its function.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core.h"
#include "debug.h"
#include "elf_image.h"
#include "engine_stores.h"
#include "nvic.h"
#include "thumb_timing.h"
#include "virtual_time.h"

struct uc_struct;

namespace sim {

class ArmDebug;
class Board;

class ArmCore final : public Core {
public:
    ArmCore(Board& board, ElfImage image);
    ArmCore(const ArmCore&) = delete;
    ArmCore& operator=(const ArmCore&) = delete;
    ~ArmCore() override;

    const ElfImage& image() const { return image_; }

    // Runs the image until the board asks it to stop.
    void run() override;
    // Stop at the next block boundary (the board's deadline, a condition, a fault).
    bool request_stop() override;
    // Makes an exception pending (15 for SysTick, 16 + n for interrupt n); it is
    // taken at the next block boundary at which its priority allows.
    void raise(int exception) override;
    // A true reset: the core's registers from the vector table, RAM as it was,
    // execution from the image's Reset_Handler.
    void reset() override;
    // The supply went away: RAM reads 0 when it comes back (its contents are
    // undefined on the chip; 0 keeps runs the same).
    void clear_ram() { std::fill(ram_.begin(), ram_.end(), std::uint8_t{0}); }
    void clear_memory() override { clear_ram(); }
    bool image_called_from_host() const override { return false; }

    // Guest memory for the DMA and for tools; false outside flash and RAM.
    bool read_memory(std::uint32_t address, void* out, std::size_t size) const;
    bool write_memory(std::uint32_t address, const void* in, std::size_t size);
    bool read_memory(std::uint64_t address, void* out, std::size_t size) const override {
        return address <= 0xFFFFFFFFu &&
               read_memory(static_cast<std::uint32_t>(address), out, size);
    }
    bool write_memory(std::uint64_t address, const void* in, std::size_t size) override {
        return address <= 0xFFFFFFFFu &&
               write_memory(static_cast<std::uint32_t>(address), in, size);
    }
    // From the ELF's symbol table.
    std::optional<Symbol> symbol(std::string_view name) const override;

    std::uint32_t pc() const { return pc_; }
    // What the core did, for the benchmarks' profile.
    struct Statistics {
        std::uint64_t blocks = 0;            // translated blocks executed
        std::uint64_t starts = 0;            // times the engine was entered
        std::uint64_t exceptions = 0;        // exception entries, tail-chained ones included
        std::uint64_t skips = 0;             // waiting loops skipped
        std::uint64_t skipped_cycles = 0;    // the cycles those loops would have taken
        std::uint64_t sleeps = 0;            // waits for an interrupt (WFI, WFE) skipped
        std::uint64_t handlers_in_loop = 0;  // exceptions entered with no engine exit or restart
    };
    Statistics statistics() const;
    // Counts the image's control flow, one counter per hashed pair of blocks run
    // one after the other (as AFL does), for a fuzzer that the board's own
    // coverage cannot guide; a power-of-two size, or empty for none.
    void count_edges(std::span<std::uint8_t> counters) { edges_ = counters; }

    // ---- the debugger (arm_debug.h) ----
    // From now on the core halts for hooks, first before the first instruction.
    void attach_debugger(DebugHooks& hooks);
    // Serves gdb on 127.0.0.1:port (gdb_server.h), attached as above; the core
    // owns the server, a tool may put hooks of its own in front of it.
    DebugHooks& serve_gdb(int port, bool wait);
    // The run is over, with the tool's exit status: an attached debugger's session
    // ends with it.
    void end_debugging(int exit_code);

    static constexpr std::uint32_t kFlashBase = 0x08000000, kFlashSize = 64 * 1024;
    static constexpr std::uint32_t kRamBase = 0x20000000, kRamSize = 20 * 1024;
    static constexpr std::uint32_t kPeriphBase = 0x40000000, kPeriphSize = 0x30000;
    static constexpr std::uint32_t kScsBase = 0xE000E000, kScsSize = 0x1000;

private:
    friend class ArmDebug;
    struct Block {
        // What every run of the block looks at comes first, in one cache line.
        std::uint32_t start = 0;
        std::uint32_t size = 0;
        int cycles = 0;
        // As a loop head that came back changed turn after turn: how many more
        // turns it goes unwatched.
        mutable int given_up_turns = 0;
        bool effects = false;
        bool writes_special = false;  // CPS or MSR: the masks or CONTROL may change
        bool in_flash = false;
        bool in_ram = false;  // its bytes are kept in code, as the image may rewrite them
        // Every register it writes is written before it is read, from loads,
        // constants and registers it leaves alone: run twice on the same memory
        // it ends in the same state. A block that branches back to itself and is
        // stateless can only wait.
        bool stateless = false;
        // Its instructions that need a check the engine does not make have theirs (arm_checks.h).
        bool watched = false;
        // Its last instruction waits for an interrupt (WFI) or an event (WFE).
        bool ends_in_wait = false;
        // For each instruction that can reach a device, in order: the block's
        // cycles up to and including it.
        std::vector<int> device_accesses;
        struct Load {
            std::int8_t base, index;
            std::uint16_t offset;
            std::uint8_t size;
        };
        std::vector<Load> loads;
        // The bytes of a block in RAM.
        std::vector<std::uint8_t> code;
    };
    struct Read {
        std::uint32_t address;
        std::uint32_t value;
        bool operator==(const Read&) const = default;
    };
    // The loop being watched for a fixed point: an iteration that repeats with
    // the same registers, no effects and the same device reads.
    struct Loop {
        std::uint32_t head = 0;
        std::uint64_t effects_serial = 0;
        std::array<std::uint32_t, 17> registers{};
        std::vector<Read> reads;
        Duration head_time{};
        bool valid = false;
        int failures = 0;
    };
    enum class FaultKind {
        Bus,
        Fetch,
        ExecuteNever,
        Unstacking,
        Undefined,
        InvalidState,
        NoCoprocessor,
        InvalidReturn,
        Unaligned,
        DivideByZero,
        Breakpoint,
        SupervisorCall
    };

    static void on_block(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self);
    static void on_interrupt(uc_struct* uc, std::uint32_t number, void* self);
    static void on_never_run(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self);
    // Fetching from it is a bus fault: no instruction there is ever translated.
    static constexpr std::uint32_t kNeverRuns = 0xDFFFFFF0u;
    static void on_checked(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self);
    static bool on_invalid(uc_struct* uc, int type, std::uint64_t address, int size,
                           std::int64_t value, void* self);
    static std::uint64_t on_periph_read(uc_struct* uc, std::uint64_t offset, unsigned size,
                                        void* self);
    static void on_periph_write(uc_struct* uc, std::uint64_t offset, unsigned size,
                                std::uint64_t value, void* self);
    static std::uint64_t on_scs_read(uc_struct* uc, std::uint64_t offset, unsigned size,
                                     void* self);
    static void on_scs_write(uc_struct* uc, std::uint64_t offset, unsigned size,
                             std::uint64_t value, void* self);

    // At every block: inlined into the block hook.
    [[gnu::always_inline]] inline const Block& block_at(std::uint32_t start, std::uint32_t size);
    // The block past the one-entry cache: found, or decoded and kept.
    [[gnu::noinline]] const Block& find_block(std::uint32_t start, std::uint32_t size);
    // RAM that holds code the engine has run: stores into it go to the engine,
    // which drops its translation there.
    void mark_code(std::uint32_t start, std::uint32_t size);
    // At every block, inlined into the block hook; the rare cases out of line.
    [[gnu::always_inline]] inline void begin_block(std::uint32_t start, std::uint32_t size);
    [[gnu::always_inline]] inline void end_block(std::uint32_t next_pc);
    void catch_up();
    void stop_engine();
    // The engine stops at its next block boundary; asked for in a block hook, before that block.
    void halt();
    struct DeviceAccess {
        explicit DeviceAccess(ArmCore& core) : core_(core) { core_.in_device_access_ = true; }
        ~DeviceAccess() { core_.in_device_access_ = false; }
        DeviceAccess(const DeviceAccess&) = delete;
        DeviceAccess& operator=(const DeviceAccess&) = delete;
        ArmCore& core_;
    };
    std::uint32_t bus_read(std::uint32_t address, unsigned size);
    void bus_write(std::uint32_t address, unsigned size, std::uint32_t value);
    [[gnu::always_inline]] inline void watch_loop(std::uint32_t start);
    // A loop head seen again with nothing changed: a whole turn is compared.
    [[gnu::noinline]] void watch_turn(std::uint32_t start);
    void skip_loop();
    [[gnu::noinline]] void wait_in_block(std::uint32_t start);
    // The cycles a block takes, the branch to next_pc included.
    int cycles_of(const Block& b, std::uint32_t next_pc) const;
    // When the first of the device registers read next changes by itself
    // (Duration::max() for none); nullopt when one may change at any moment.
    std::optional<Duration> next_change_read(const std::vector<Read>& reads);
    // A wait that neither an event nor a read can end is a fault of the image.
    // conversions: whether a conversion the DMA writes may end it.
    bool waits_forever(Duration change, Duration event, std::uint32_t head, bool conversions);
    std::string why_no_interrupt(const Nvic::Masks& masks) const;
    void skip_turns(Duration change, Duration turn);
    void skip_for(Duration d);
    void skip_whole_turns(Duration until, Duration turn);
    bool loads_touch(std::uint64_t first, std::uint64_t bytes) const;

    Nvic& nvic() const;
    Nvic::Masks masks() const;
    std::uint32_t ipsr() const;
    std::optional<int> next_exception() const;
    void pending_changed();
    bool enter_exception(int exception, bool tail_chain);
    void exception_return(std::uint32_t exc_return);
    void take_fault(FaultKind kind, std::uint32_t address, const std::string& what);
    void note_fault(const std::string& what, bool with_caller);
    void lockup(const std::string& what);
    void settle_fault();
    static bool execute_never(std::uint32_t address);
    static std::string exception_name(int exception);
    static std::string fault_name(int exception);
    static std::string describe_engine_fault(FaultKind kind, std::uint32_t pc);
    // WFI and WFE: time goes on to the interrupt that wakes the core.
    void sleep(std::uint32_t at);
    // Whether an interrupt or a reset can still come to end a wait under these masks.
    bool something_can_end_wait(const Nvic::Masks& masks) const;
    [[gnu::noinline]] void watch_instructions(const Block& block);
    void ccr_changed();
    void unwatch_all();

    std::uint32_t reg(int id) const;
    void set_reg(int id, std::uint32_t value);
    // The exception number in xPSR, as the core last wrote it: only the core (and
    // a debugger, through set_reg) writes xPSR, the engine's own exception model
    // never runs, and an MSR cannot change it.
    std::uint32_t ipsr_ = 0;
    // FAULTMASK, PRIMASK, BASEPRI and CONTROL, read from the engine once and kept
    // until an instruction that can write them runs or the core writes one.
    struct SpecialRegisters {
        std::uint32_t faultmask, primask, basepri, control;
    };
    SpecialRegisters special_registers() const;
    // r0-r15 in the engine's own CPU state, once the store path has seen it and
    // the core has checked its layout (writing through the API, reading there);
    // nullptr until then or on the engine's plain path: the API serves.
    std::uint32_t* engine_registers();
    bool engine_registers_checked_ = false;
    std::uint32_t* engine_registers_ = nullptr;
    // From a block hook: the engine goes on at pc instead of the block, without
    // leaving its loop where it can (a PC written through the API makes it leave).
    void jump_from_block_hook(std::uint32_t pc);
    // The engine's word that a translated block checks before its first
    // instruction (its upper half set, the block leaves unrun and the engine looks
    // its next block up from the PC), found by the first stop asked for in a block
    // hook on the fast path; nullptr until then.
    void find_block_exit(const std::array<std::uint32_t, 4>& before);
    bool block_exit_checked_ = false;
    std::uint16_t* block_exit_ = nullptr;

    Board& board_;
    ElfImage image_;
    uc_struct* uc_ = nullptr;
    std::vector<std::uint8_t> flash_;
    std::vector<std::uint8_t> ram_;
    std::uint32_t pc_ = 0;
    bool stop_ = false;
    bool running_ = false;
    std::unique_ptr<DebugHooks> gdb_server_;
    std::unique_ptr<ArmDebug> debug_;

    std::unordered_map<std::uint64_t, Block> blocks_by_start_;
    const Block* block_ = nullptr;   // the block executing now
    int block_cycles_done_ = 0;      // of it, already counted into the board's time
    std::size_t device_access_ = 0;  // device accesses it has made
    bool in_device_access_ = false;
    bool stop_at_next_block_ = false;
    bool in_block_hook_ = false;
    bool in_exception_exit_ = false;  // in the engine's hook of an exception return
    bool stopped_in_hook_ = false;    // this engine run was asked to stop from a block hook
    static constexpr std::uint32_t kNotResumed = 0xFFFFFFFFu;
    std::uint32_t resumed_at_ = kNotResumed;  // a block begun, then stopped before it ran
    bool resumed_after_skip_ = false;         // its watch asked for a skip
    std::uint32_t block_hook_start_ = 0;
    std::optional<std::uint32_t> resume_at_;  // where a stop in the block hook resumes
    // The store path's view of RAM (and of code_chunks_, below).
    engine_stores::Ram store_ram_;
    Statistics statistics_;
    std::span<std::uint8_t> edges_;
    std::uint32_t previous_edge_ = 0;

    // The last block heads seen at the current effects serial (serials only grow,
    // so those are the newest ones), at most kRecentHeads of them.
    static constexpr std::size_t kRecentHeads = 8;
    std::array<std::uint32_t, kRecentHeads> recent_heads_{};
    std::uint64_t recent_serial_ = 0;
    std::size_t recent_count_ = 0;
    std::uint64_t effects_serial_ = 1;
    std::vector<Read> block_reads_,
        previous_block_reads_;  // device reads of this and of the last block
    std::uint32_t last_start_ = 0;
    std::uint64_t last_serial_ = 0;
    bool waiting_in_hook_ = false;
    bool skip_requested_ = false;
    std::uint64_t skipped_serial_ = 0;
    Duration skip_period_{};
    Loop loop_;
    std::vector<Read> reads_;

    std::optional<std::string> fault_taken_;  // a fault's description, until the handler settles
    int fault_exception_ = 0;                 // the exception that handles it
    Duration fault_time_{};

    std::optional<std::pair<FaultKind, std::uint32_t>> engine_fault_;
    std::string engine_fault_text_;
    std::uint32_t bad_address_ = 0;

    mutable std::optional<SpecialRegisters> special_registers_;
    std::unordered_map<std::uint32_t, std::uint64_t> watched_;  // checked instructions, their hooks
    bool restart_block_ = false;  // the block just seen runs again from its start, watched
    bool rewatch_ = false;        // CCR changed: every watch is dropped and set again
    std::uint32_t watched_traps_ = 0;

    // Last, so that the state every block looks at stays together in a few cache lines.
    std::array<std::pair<std::uint64_t, const Block*>, 4096> block_cache_{};
    // RAM chunks that hold code the engine has run: stores into them go to the engine.
    std::array<std::uint64_t, (kRamSize >> engine_stores::Ram::kChunkShift) / 64 + 1>
        code_chunks_{};
};

}  // namespace sim
