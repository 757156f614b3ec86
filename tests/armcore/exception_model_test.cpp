// The exception model and the faults of the emulated Cortex-M3, case by case:
// each probe image (probes/exception_probe.S) sets up one situation of the
// architecture's rules, and its handlers log what they saw, in order. The
// expected logs are the chip's; docs/architecture.md lists the cases with
// what QEMU's Cortex-M answers on the same images.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t H(std::uint32_t exception) { return 0x1000 + exception; }
constexpr std::uint32_t kThread = 0xFFFFFFF9, kHandler = 0xFFFFFFF1;
constexpr std::uint32_t kForced = 0x40000000, kDebugEvent = 0x80000000;
constexpr std::uint32_t kUndefinstr = 1u << 16, kInvstate = 1u << 17, kInvpc = 1u << 18,
                        kUnaligned = 1u << 24, kNocp = 1u << 19, kDivbyzero = 1u << 25,
                        kIaccviol = 1u << 0, kPreciserr = 1u << 9, kBfarValid = 1u << 15,
                        kStkerr = 1u << 12;

struct Case {
    const char* name;
    std::vector<std::uint32_t> log;  // what the handlers and the thread logged
    const char* fault;               // what ends the run; empty: nothing, it runs to its end
};

// HardFault with NOCP, forced, for each of n instructions in turn; then the thread's 2.
std::vector<std::uint32_t> nocp_each(int n) {
    std::vector<std::uint32_t> log;
    for (int i = 0; i < n; ++i) log.insert(log.end(), {H(3), kNocp, kForced});
    log.push_back(2);
    return log;
}

// 1 and 2 mark the thread's steps; 0x15 a step inside SysTick's handler.
const Case kCases[] = {
    // With no preemption bits BASEPRI 0x80 is group priority 0, and masks SysTick.
    {"basepri_group", {1, H(15), 2}, ""},
    // BASEPRI_MAX only ever raises the priority; SysTick at 0x20 is masked by 0x20.
    {"basepri_max", {0x40, 0x20, 1, H(15), 2}, ""},
    {"primask", {1, H(14), 2}, ""},
    // The same group priority never preempts, whatever the subpriority: PendSV waits
    // and is tail-chained, returning to the thread.
    {"subpriority", {H(15), 0x15, kThread, H(14), kThread, 2}, ""},
    // A higher group priority preempts at once, on a handler's frame.
    {"preemption", {H(15), H(14), kHandler, 0x15, kThread, 2}, ""},
    // Equal priorities: the lower exception number first; RETTOBASE in both.
    {"tail_chain", {H(14), kThread, 0x800, H(15), kThread, 0x800, 2}, ""},
    // Interrupt line 5, enabled and pended through STIR: exception 21, active in IABR.
    {"interrupt", {H(21), 0x20, 2}, ""},
    // Four priority bits: 0xFF reads back as 0xF0; the reserved byte of SHPR3 as 0.
    {"priority_bits", {0xF0F000F0}, ""},
    {"undefined_escalates", {H(3), kUndefinstr, kForced, 2}, ""},
    {"undefined_usagefault", {H(6), kUndefinstr, 0, 2}, ""},
    // An enabled UsageFault below the running handler's priority escalates.
    {"fault_below_priority", {H(15), H(3), kUndefinstr, kForced, 0x15, 2}, ""},
    // SVC is taken; with PRIMASK set it cannot be, and escalates.
    {"svc", {H(11), 0, H(3), kForced, 2}, ""},
    // BKPT with no debugger: HardFault with DEBUGEVT, CFSR untouched.
    {"breakpoint", {H(3), 0, kDebugEvent, 2}, ""},
    // The peripherals never execute: MemManage IACCVIOL, escalated, PC the target.
    {"execute_never", {H(3), kIaccviol, kForced, 0x40000000, 2}, ""},
    // BLX to an even address: INVSTATE at the target, not UNDEFINSTR.
    {"arm_state", {H(3), kInvstate, kForced, 0, 2}, ""},
    // Returning to a handler with nothing else active: INVPC.
    {"bad_return", {H(15), H(3), kInvpc, kForced}, "INVPC"},
    // A push below RAM: the bus fault escalates and HardFault's own frame fails too
    // (STKERR); the handler runs all the same, SP below RAM.
    {"stack_overflow",
     {H(3), kBfarValid | kStkerr | kPreciserr, kForced, 0x1FFFFFF0, 0x1FFFFFF0},
     "STKERR"},
    {"divide_trap", {H(3), kDivbyzero, kForced, 2}, ""},
    {"divide_no_trap", {0}, ""},
    {"unaligned_trap", {H(3), kUnaligned, kForced, 2}, ""},
    {"unaligned_no_trap", {2}, ""},
    // With both traps clear these fault all the same, before they change anything.
    {"unaligned_ldm", {H(3), kUnaligned, kForced, 0x11, 2}, ""},
    {"unaligned_stm", {H(3), kUnaligned, kForced, 0, 0}, ""},
    {"unaligned_ldrd", {H(3), kUnaligned, kForced, 0x11, 0x22}, ""},
    {"unaligned_strd", {H(3), kUnaligned, kForced, 0, 0}, ""},
    {"unaligned_ldrex", {H(3), kUnaligned, kForced, 0x11}, ""},
    {"unaligned_strexh", {H(3), kUnaligned, kForced, 0x22, 0}, ""},
    // Code in RAM, rewritten after it ran: the new instruction is checked.
    {"unaligned_in_ram", {H(3), kUnaligned, kForced, 0x11}, ""},
    {"tbh_trap", {H(3), kUnaligned, kForced, 2}, ""},
    // CDP, MCR, MRC, MCRR, MRRC, LDC, STC, VADD, VLDR, VMRS, VMOV: NOCP each.
    {"coprocessor", nocp_each(11), ""},
    // A fault with FAULTMASK set: not even HardFault can be taken.
    {"faultmask", {}, "locked up"},
    // NMI preempts FAULTMASK.
    {"nmi", {H(2), 0, 2}, ""},
    // A flag polled with every interrupt masked, SysTick running: nothing can end it.
    {"masked_wait", {}, "nothing will end: PRIMASK masks every interrupt"},
    // 100 ticks slept through with WFI.
    {"wfi", {100}, ""},
    // Code rewritten in RAM runs as written: a count to 1000 in a few ticks.
    {"ram_rewrite", {1000, 1}, ""},
};

std::vector<std::uint32_t> log_of(const sim::Board& board) {
    const sim::ArmCore& core = *board.arm_core();
    const auto count = core.image().symbol("probe_log_count");
    const auto log = core.image().symbol("probe_log");
    std::uint32_t n = 0;
    if (!count || !log || !core.read_memory(count->address, &n, 4) || n > 64) return {0xDEADBEEF};
    std::vector<std::uint32_t> words(n);
    if (n > 0) core.read_memory(log->address, words.data(), 4 * n);
    return words;
}

class ExceptionModel : public testing::TestWithParam<Case> {};

TEST_P(ExceptionModel, TakesWhatTheChipTakes) {
    const Case& c = GetParam();
    sim::Board board(
        sim::BoardOptions{.image = std::string(PROBE_DIR) + "/exception_probe_" + c.name + ".elf"});
    board.run_for(20ms);
    const auto log = log_of(board);
    std::ostringstream seen;
    for (const auto word : log) seen << std::hex << "0x" << word << " ";
    EXPECT_EQ(log, c.log) << "log: " << seen.str() << (board.fault() ? *board.fault() : "");
    if (*c.fault == '\0') {
        EXPECT_FALSE(board.fault()) << *board.fault();
        const auto done = board.arm_core()->image().symbol("probe_done");
        ASSERT_TRUE(done);
        EXPECT_EQ(board.arm_core()->pc(), done->address & ~1u);
    } else {
        ASSERT_TRUE(board.fault()) << "log: " << seen.str();
        EXPECT_NE(board.fault()->find(c.fault), std::string::npos) << *board.fault();
        // The architectural fault, never the engine's numbering.
        EXPECT_EQ(board.fault()->find("of the engine"), std::string::npos) << *board.fault();
    }
}

INSTANTIATE_TEST_SUITE_P(Probes, ExceptionModel, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& p) {
                             return std::string(p.param.name);
                         });

// A WFI loop costs one engine entry per wake-up, not one per instruction: the
// 100 ticks are slept through, event by event.
TEST(ExceptionModel, AWaitForInterruptSleepsToTheTick) {
    sim::Board board(
        sim::BoardOptions{.image = std::string(PROBE_DIR) + "/exception_probe_wfi.elf"});
    board.run_for(20ms);
    const auto stats = board.arm_core()->statistics();
    EXPECT_GE(stats.sleeps, 100u);
    EXPECT_LT(stats.starts, 1000u);
}

}  // namespace
