// Which instructions the core watches (arm_checks.h): those the chip checks and
// the engine does not, and only those, since every watched instruction costs a
// hook each time it runs. The fault the check finds is covered by the exception
// probes; here the decoding, encoding by encoding.
#include "arm_checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

using sim::arm_checks::Fault;

constexpr std::uint32_t kNoTraps = 0, kUnalignTrp = 1u << 3, kDivZeroTrp = 1u << 4;

struct Encoding {
    const char* text;
    std::uint16_t hw1, hw2;
    bool watched_always;      // with both traps clear
    bool watched_with_traps;  // with UNALIGN_TRP and DIV_0_TRP set
};

const Encoding kEncodings[] = {
    // SP is always word-aligned: the shipped images' only LDM, STM, LDRD and STRD.
    {"push {r4, lr}", 0xB510, 0, false, false},
    {"pop {r4, pc}", 0xBD10, 0, false, false},
    {"stmdb sp!, {r4-r11, lr}", 0xE92D, 0x4FF0, false, false},
    {"ldmia.w sp!, {r4-r11, pc}", 0xE8BD, 0x8FF0, false, false},
    {"strd r3, r2, [sp]", 0xE9CD, 0x3200, false, false},
    {"ldrd r3, r2, [sp, #16]", 0xE9DD, 0x3204, false, false},
    {"ldrd r0, r1, [pc, #8]", 0xE9DF, 0x0102, false, false},
    {"ldr r0, [sp, #4]", 0x9801, 0, false, false},
    {"ldr r0, [pc, #4]", 0x4801, 0, false, false},
    {"ldrb r0, [r1, #3]", 0x78C8, 0, false, false},
    {"tbb [r0, r1]", 0xE8D0, 0xF001, false, false},
    {"tbh [pc, r1, lsl #1]", 0xE8DF, 0xF011, false, false},
    // Always checked.
    {"ldmia r0!, {r1, r2}", 0xC806, 0, true, true},
    {"stmia r0!, {r1, r2}", 0xC006, 0, true, true},
    {"stmia.w r0, {r1, r2}", 0xE880, 0x0006, true, true},
    {"ldmdb r3, {r0, r1}", 0xE913, 0x0003, true, true},
    {"ldrd r1, r2, [r0]", 0xE9D0, 0x1200, true, true},
    {"strd r1, r2, [r0, #4]", 0xE9C0, 0x1201, true, true},
    {"ldrex r1, [r0]", 0xE850, 0x1F00, true, true},
    {"strex r2, r1, [r0]", 0xE840, 0x1200, true, true},
    {"ldrexh r1, [r0]", 0xE8D0, 0x1F5F, true, true},
    {"strexh r2, r1, [r0]", 0xE8C0, 0x1F52, true, true},
    // Checked only under UNALIGN_TRP or DIV_0_TRP.
    {"ldr r0, [r1, #4]", 0x6848, 0, false, true},
    {"strh r0, [r1, r2]", 0x5288, 0, false, true},
    {"ldr.w r0, [r1, #-4]", 0xF851, 0x0C04, false, true},
    {"tbh [r0, r1, lsl #1]", 0xE8D0, 0xF011, false, true},
    {"udiv r2, r0, r1", 0xFBB0, 0xF2F1, false, true},
    {"sdiv r2, r0, r1", 0xFB90, 0xF2F1, false, true},
    // The coprocessor space, whatever CCR says.
    {"cdp p1, 0, c0, c0, c0, 0", 0xEE00, 0x0100, true, true},
    {"mrc p15, 0, r0, c0, c0, 0", 0xEE10, 0x0F10, true, true},
    {"mcrr p1, 0, r0, r1, c0", 0xEC41, 0x0100, true, true},
    {"ldc p1, c0, [r0]", 0xED90, 0x0100, true, true},
    {"cdp2 p1, 0, c0, c0, c0, 0", 0xFE00, 0x0100, true, true},
    {"vadd.f32 s0, s0, s0", 0xEE30, 0x0A00, true, true},
    {"vldr s0, [r0]", 0xED90, 0x0A00, true, true},
    {"vpush {d8}", 0xED2D, 0x8B02, true, true},
};

TEST(ArmChecks, WatchesExactlyWhatTheChipChecks) {
    for (const Encoding& e : kEncodings) {
        EXPECT_EQ(sim::arm_checks::needs_check(e.hw1, e.hw2, kNoTraps), e.watched_always) << e.text;
        EXPECT_EQ(sim::arm_checks::needs_check(e.hw1, e.hw2, kUnalignTrp | kDivZeroTrp),
                  e.watched_with_traps)
            << e.text;
    }
}

struct Address {
    const char* text;
    std::uint16_t hw1, hw2;
    std::uint32_t r0, r1;
    std::uint32_t ccr;
    std::optional<Fault> fault;
};

constexpr std::optional<Fault> kNone, kUnaligned = Fault::Unaligned;

const Address kAddresses[] = {
    {"ldmia r0!, {r1, r2}, a word", 0xC806, 0, 0x20000100, 0, kNoTraps, kNone},
    {"ldmia r0!, {r1, r2}, a halfword", 0xC806, 0, 0x20000102, 0, kNoTraps, kUnaligned},
    {"strd r1, r2, [r0, #4], a byte", 0xE9C0, 0x1201, 0x20000101, 0, kNoTraps, kUnaligned},
    {"ldrexh r1, [r0], a halfword", 0xE8D0, 0x1F5F, 0x20000102, 0, kNoTraps, kNone},
    {"ldrexh r1, [r0], a byte", 0xE8D0, 0x1F5F, 0x20000103, 0, kNoTraps, kUnaligned},
    // Base plus a shifted index: 0x20000101 + 2 * 1 is odd.
    {"tbh [r0, r1, lsl #1], odd", 0xE8D0, 0xF011, 0x20000101, 1, kUnalignTrp, kUnaligned},
    {"tbh [r0, r1, lsl #1], even", 0xE8D0, 0xF011, 0x20000100, 3, kUnalignTrp, kNone},
    {"ldr.w r0, [r1, #-4]", 0xF851, 0x0C04, 0, 0x20000106, kUnalignTrp, kUnaligned},
    {"udiv r2, r0, r1 by 0, no trap", 0xFBB0, 0xF2F1, 100, 0, kNoTraps, kNone},
    {"udiv r2, r0, r1 by 0, trap", 0xFBB0, 0xF2F1, 100, 0, kDivZeroTrp, Fault::DivideByZero},
    // NOCP comes before the alignment.
    {"vldr s0, [r0], a byte", 0xED90, 0x0A00, 0x20000101, 0, kNoTraps, Fault::NoCoprocessor},
};

TEST(ArmChecks, FindsTheFaultFromTheRegisters) {
    for (const Address& a : kAddresses) {
        const auto fault = sim::arm_checks::check(a.hw1, a.hw2, 0x08000100, a.ccr, [&](int n) {
            return n == 0 ? a.r0 : n == 1 ? a.r1 : 0u;
        });
        EXPECT_EQ(fault, a.fault) << a.text;
    }
}

}  // namespace
