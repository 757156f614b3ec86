// The cycle model reads an instruction's cost and effects from its encoding.
#include "thumb_timing.h"

#include <gtest/gtest.h>

namespace {

using sim::decode_thumb;
using sim::ThumbInstruction;

struct Encoding {
    const char* text;
    std::uint16_t hw1, hw2;
    int length, cycles;
    bool effects, device_access;
};

class Costs : public testing::TestWithParam<Encoding> {};

TEST_P(Costs, FollowTheCoresInstructionTimings) {
    const Encoding& e = GetParam();
    const ThumbInstruction in = decode_thumb(e.hw1, e.hw2);
    EXPECT_EQ(in.length, e.length) << e.text;
    EXPECT_EQ(in.cycles, e.cycles) << e.text;
    EXPECT_EQ(in.effects, e.effects) << e.text;
    EXPECT_EQ(in.device_access, e.device_access) << e.text;
}

INSTANTIATE_TEST_SUITE_P(
    Thumb2, Costs,
    testing::Values(Encoding{"adds r2, #1", 0x3201, 0, 2, 1, false, false},
                    Encoding{"ldr r2, [r3, #8]", 0x689A, 0, 2, 2, false, true},
                    Encoding{"str r0, [r3, #12]", 0x60D8, 0, 2, 2, true, true},
                    Encoding{"ldr r3, [pc, #12] (literal)", 0x4B03, 0, 2, 2, false, false},
                    Encoding{"ldr r0, [sp, #4]", 0x9801, 0, 2, 2, false, false},
                    Encoding{"push {r3-r7, lr}", 0xB5F8, 0, 2, 7, true, false},
                    Encoding{"pop {r3-r7, pc}", 0xBDF8, 0, 2, 7, false, false},
                    Encoding{"cpsid i", 0xB672, 0, 2, 1, true, false},
                    Encoding{"svc #0", 0xDF00, 0, 2, 1, true, false},
                    Encoding{"ldr.w r8, [pc, #328]", 0xF8DF, 0x8148, 4, 2, false, false},
                    Encoding{"ldrb.w r3, [r4, #1848]", 0xF894, 0x3738, 4, 2, false, true},
                    Encoding{"str.w r1, [r2, #4]", 0xF8C2, 0x1004, 4, 2, true, true},
                    Encoding{"sdiv r0, r0, r1", 0xFB90, 0xF0F1, 4, 7, false, false},
                    Encoding{"mla r0, r1, r2, r3", 0xFB01, 0x3002, 4, 2, false, false},
                    Encoding{"umull r0, r1, r2, r3", 0xFBA2, 0x0103, 4, 5, false, false},
                    Encoding{"ldmia.w r0!, {r1-r4}", 0xE8B0, 0x001E, 4, 5, false, true},
                    Encoding{"strd r0, r1, [r2]", 0xE9C2, 0x0100, 4, 3, true, true}),
    [](const testing::TestParamInfo<Encoding>& p) { return "case" + std::to_string(p.index); });

// A waiting loop is recognised by its registers: one whose writes are all
// written before they are read ends each turn as it began.
TEST(Registers, TellAWaitFromACount) {
    // ldrb r2, [r4, #4]: a load into r2 from r4's address, byte-sized.
    const ThumbInstruction load = decode_thumb(0x7922, 0);
    ASSERT_TRUE(load.registers_known);
    EXPECT_EQ(load.reads, 1u << 4);
    EXPECT_EQ(load.writes, 1u << 2);
    EXPECT_EQ(load.load_base, 4);
    EXPECT_EQ(load.load_offset, 4);
    EXPECT_EQ(load.load_size, 1);
    // cmp r2, #0 reads r2 and sets the flags; beq reads the flags.
    const ThumbInstruction compare = decode_thumb(0x2A00, 0);
    EXPECT_EQ(compare.reads, 1u << 2);
    EXPECT_EQ(compare.writes, ThumbInstruction::kFlags);
    EXPECT_EQ(decode_thumb(0xD0FC, 0).reads, ThumbInstruction::kFlags);
    // subs r0, #1 reads what it writes: a countdown carries r0 from turn to turn.
    const ThumbInstruction count = decode_thumb(0x3801, 0);
    EXPECT_EQ(count.reads & count.writes, 1u << 0);
    // An IT block makes what follows conditional: not a form the analysis knows.
    EXPECT_FALSE(decode_thumb(0xBF38, 0).registers_known);
}

// The core keeps the masks and CONTROL between reads of the engine's registers
// for as long as no instruction that can write them has run: each such
// instruction must be known as one, and nothing else.
TEST(SpecialRegisters, AreWrittenOnlyByCpsAndMsr) {
    struct Case {
        const char* text;
        std::uint16_t hw1, hw2;
        bool writes;
    };
    constexpr Case kCases[] = {
        {"cpsid i", 0xB672, 0, true},
        {"cpsie i", 0xB662, 0, true},
        {"cpsid f", 0xB671, 0, true},
        {"msr PRIMASK, r0", 0xF380, 0x8810, true},
        {"msr BASEPRI, r1", 0xF381, 0x8811, true},
        {"msr CONTROL, r2", 0xF382, 0x8814, true},
        {"mrs r0, PRIMASK", 0xF3EF, 0x8010, false},
        {"dsb sy", 0xF3BF, 0x8F4F, false},
        {"isb sy", 0xF3BF, 0x8F6F, false},
        {"wfi", 0xBF30, 0, false},
        {"str r0, [r3, #12]", 0x60D8, 0, false},
        {"bl (wide branch)", 0xF7FF, 0xFFDE, false},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(decode_thumb(c.hw1, c.hw2).writes_special, c.writes) << c.text;
}

}  // namespace
