/*
 * Decodes the halfwords of a Thumb instruction to tell whether the chip would fault on it before
 * it runs. needs_check() answers from the encoding and CCR alone, so it can be asked once when
 * code is first seen; check() repeats the decoding and adds the register values to reach a
 * verdict. Both rest on the same three decoders, coprocessor(), divide() and access_of(), so an
 * instruction that needs_check() turns down yields no fault from check() under the same CCR.
 * Nothing is kept between calls.
 */
#include "arm_checks.h"

namespace sim::arm_checks {

namespace {

constexpr std::uint32_t kUnalignTrp = 1u << 3, kDivZeroTrp = 1u << 4;

// Top five bits of 11101, 11110 or 11111 mark a 32-bit instruction; anything lower is a single
// halfword.
bool wide(std::uint16_t hw1) { return (hw1 >> 11) >= 0b11101; }

// An access whose alignment the chip checks: its address from the registers and
// the size it must be aligned to.
struct Access {
    // Always is checked whatever CCR says, Trap only while UNALIGN_TRP is set, and None never.
    enum class Mode { None, Always, Trap } mode = Mode::None;
    int base = -1, index = -1;
    unsigned shift = 0;
    std::int32_t offset = 0;  // added to the base (0 for post-indexed forms)
    bool literal = false;     // the base is the word-aligned PC + 4
    unsigned size = 0;
};

Access access_of(std::uint16_t hw1, std::uint16_t hw2) {
    Access a;
    if (!wide(hw1)) {
        const int rn = (hw1 >> 3) & 7;
        if ((hw1 >> 12) == 0b1100) {  // LDM, STM
            return {Access::Mode::Always, (hw1 >> 8) & 7, -1, 0, 0, false, 4};
        }
        if ((hw1 >> 12) == 0b0101) {  // register offset
            const unsigned op = (hw1 >> 9) & 7;
            // Ops 0 and 4 move words, 1, 5 and 7 halfwords; 2, 3 and 6 move bytes, which cannot be
            // misaligned.
            const unsigned size = (op == 0 || op == 4)              ? 4
                                  : (op == 1 || op == 5 || op == 7) ? 2
                                                                    : 1;
            if (size > 1) return {Access::Mode::Trap, rn, (hw1 >> 6) & 7, 0, 0, false, size};
            return a;
        }
        // The five-bit immediate counts words: 0x6848 holds 1 there and r1 as base, so the address
        // is r1 + 4.
        if ((hw1 >> 12) == 0b0110)
            return {Access::Mode::Trap,
                    rn,
                    -1,
                    0,
                    static_cast<std::int32_t>(((hw1 >> 6) & 0x1F) * 4),
                    false,
                    4};
        if ((hw1 >> 12) == 0b1000)
            return {Access::Mode::Trap,
                    rn,
                    -1,
                    0,
                    static_cast<std::int32_t>(((hw1 >> 6) & 0x1F) * 2),
                    false,
                    2};
        return a;  // SP-relative and literal forms are always aligned
    }
    const int rn = hw1 & 0xF;
    // The mask ignores the direction bits. Decrementing forms start a multiple of 4 below the
    // base, so the base alone decides the alignment.
    if ((hw1 & 0xFE40) == 0xE800) {  // LDM, STM (SP is always aligned)
        if (rn == 13) return a;
        return {Access::Mode::Always, rn, -1, 0, 0, false, 4};
    }
    if ((hw1 & 0xFE40) == 0xE840) {  // exclusives, LDRD, STRD, table branches
        if ((hw1 & 0xFFE0) == 0xE840)
            return {Access::Mode::Always, rn, -1, 0, 0, false, 4};  // LDREX, STREX: imm8 * 4
        if ((hw1 & 0xFFE0) == 0xE8C0) {
            const unsigned op = (hw2 >> 4) & 0xF;
            if (op == 0b0101)
                return {Access::Mode::Always, rn, -1, 0, 0, false, 2};  // LDREXH, STREXH
            if (op == 0b0001 && rn != 15)  // TBH: from the table at Rn + 2 * Rm
                return {Access::Mode::Trap, rn, hw2 & 0xF, 1, 0, false, 2};
            return a;
        }
        if (rn == 15 || rn == 13) return a;  // from the aligned PC or SP, imm8 * 4
        return {Access::Mode::Always, rn, -1, 0, 0, false, 4};  // LDRD, STRD: imm8 * 4
    }
    if ((hw1 & 0xFE00) == 0xF800) {  // single loads and stores
        const unsigned size_field = (hw1 >> 5) & 3;
        // Bytes need no alignment, and size 3 is no single load or store checked here.
        if (size_field == 0 || size_field == 3) return a;
        const unsigned size = size_field == 1 ? 2 : 4;
        const bool up = (hw1 & 0x80) != 0;
        if (rn == 15) {
            const auto imm = static_cast<std::int32_t>(hw2 & 0xFFF);
            return {Access::Mode::Trap, -1, -1, 0, up ? imm : -imm, true, size};
        }
        // With this bit set, the whole low 12 bits are a positive offset; the forms below use bits
        // 11 to 8 to tell themselves apart.
        if (up)
            return {
                Access::Mode::Trap, rn, -1, 0, static_cast<std::int32_t>(hw2 & 0xFFF), false, size};
        if ((hw2 & 0x0FC0) == 0)  // register offset, LSL #imm2
            return {Access::Mode::Trap, rn, hw2 & 0xF, (hw2 >> 4) & 3u, 0, false, size};
        if ((hw2 & 0x0800) != 0) {  // imm8: pre-indexed, offset or post-indexed
            const bool pre = (hw2 & 0x0400) != 0, add = (hw2 & 0x0200) != 0;
            const auto imm = static_cast<std::int32_t>(hw2 & 0xFF);
            // A post-indexed access uses the base before it is changed, hence offset 0. With hw2 =
            // 0x0C04 the offset is -4; with 0x0B04 it is 0, the 4 being added to the register only
            // afterwards.
            return {Access::Mode::Trap, rn, -1, 0, pre ? (add ? imm : -imm) : 0, false, size};
        }
    }
    return a;
}

// Bit 12 is left out of the mask, so both 0xEC00 to 0xEFFF and 0xFC00 to 0xFFFF match.
bool coprocessor(std::uint16_t hw1) { return wide(hw1) && (hw1 & 0xEC00) == 0xEC00; }

bool divide(std::uint16_t hw1, std::uint16_t hw2) {
    return ((hw1 & 0xFFF0) == 0xFBB0 || (hw1 & 0xFFF0) == 0xFB90) && (hw2 & 0xF0F0) == 0xF0F0;
}

}  // namespace

// The answer for divisions and Trap accesses holds only for the CCR passed in and must be asked
// again when its trap bits change.
bool needs_check(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t ccr) {
    if (coprocessor(hw1)) return true;
    if (divide(hw1, hw2)) return (ccr & kDivZeroTrp) != 0;
    const Access a = access_of(hw1, hw2);
    return a.mode == Access::Mode::Always ||
           (a.mode == Access::Mode::Trap && (ccr & kUnalignTrp) != 0);
}

std::optional<Fault> check(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t pc,
                           std::uint32_t ccr, const std::function<std::uint32_t(int)>& reg) {
    if (coprocessor(hw1)) return Fault::NoCoprocessor;
    if (divide(hw1, hw2)) {
        // The low four bits of hw2 name the divisor's register.
        if ((ccr & kDivZeroTrp) != 0 && reg(hw2 & 0xF) == 0) return Fault::DivideByZero;
        return std::nullopt;
    }
    const Access a = access_of(hw1, hw2);
    if (a.mode == Access::Mode::None || (a.mode == Access::Mode::Trap && (ccr & kUnalignTrp) == 0))
        return std::nullopt;
    // PC is rounded down to a word first: at pc 0x08000102 the base is 0x08000104, so a word load
    // with offset 6 reaches 0x0800010A and faults.
    std::uint32_t address = a.literal ? ((pc + 4) & ~3u) : reg(a.base);
    if (a.index >= 0) address += reg(a.index) << a.shift;
    // A negative offset wraps modulo 2^32, which subtracts it.
    address += static_cast<std::uint32_t>(a.offset);
    // The size is 2 or 4 by now, a power of two, so size - 1 masks exactly the bits that must be
    // zero.
    if ((address & (a.size - 1)) != 0) return Fault::Unaligned;
    return std::nullopt;
}

}  // namespace sim::arm_checks
