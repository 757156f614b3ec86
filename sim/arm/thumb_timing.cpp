/*
 * Classifies one Thumb instruction by bit pattern: its length, its cost in cycles, whether it has
 * effects or may touch a device, and, for many narrow forms, its registers. decode_thumb picks
 * wide or narrow from the first halfword, and narrow calls narrow_registers before working out the
 * cost. Each path starts from a fresh ThumbInstruction and sets only what differs, so an encoding
 * that no branch matches keeps the defaults. Nothing is remembered between calls.
 */
#include "thumb_timing.h"

#include <bit>

namespace sim {

namespace {

// Shares the reads and writes masks with the register bits, where register n is bit n.
constexpr std::uint32_t kFlags = ThumbInstruction::kFlags;
constexpr std::uint32_t bit(unsigned reg) { return 1u << reg; }

// Which registers a narrow instruction reads and writes, for those forms only.
void narrow_registers(std::uint16_t hw, ThumbInstruction& in) {
    // The names give the bit where each field starts, not a register: 0x1888, ADDS r0, r1, r2,
    // yields r0 = 0, r3 = 1 and r6 = 2.
    const unsigned r0 = hw & 7, r3 = (hw >> 3) & 7, r6 = (hw >> 6) & 7, r8 = (hw >> 8) & 7;
    // Assumed here and withdrawn by the last branch if no form matches.
    in.registers_known = true;
    // The prefix 000 also covers ADD and SUB, whose 00011 is left to the next branch.
    if ((hw >> 13) == 0b000 && (hw >> 11) != 0b00011) {  // LSL, LSR, ASR immediate
        in.reads = bit(r3);
        in.writes = bit(r0) | kFlags;
    } else if ((hw >> 11) == 0b00011) {  // ADD/SUB register or 3-bit immediate
        // With bit 10 set the third field is an immediate, not a register: 0x1C48, ADDS r0, r1,
        // #1, reads r1 alone.
        in.reads = bit(r3) | ((hw & 0x0400) == 0 ? bit(r6) : 0);
        in.writes = bit(r0) | kFlags;
    } else if ((hw >> 13) == 0b001) {  // MOV, CMP, ADD, SUB 8-bit immediate
        const unsigned op = (hw >> 11) & 3;
        // MOV (0) reads no register and CMP (1) writes none: 0x2805, CMP r0, #5, reads r0 and
        // writes only the flags.
        in.reads = op == 0 ? 0 : bit(r8);
        in.writes = (op == 1 ? 0 : bit(r8)) | kFlags;
    } else if ((hw >> 10) == 0b010000) {  // data processing, register
        const unsigned op = (hw >> 6) & 0xF;
        const bool compare = op == 0x8 || op == 0xA || op == 0xB;  // TST, CMP, CMN
        const bool carry_in = op == 0x5 || op == 0x6;              // ADC, SBC
        const bool unary = op == 0x9 || op == 0xF;                 // RSB #0, MVN
        // Two-operand forms also read their destination: 0x4148, ADCS r0, r1, reads r0, r1 and the
        // flags.
        in.reads = bit(r3) | (unary ? 0 : bit(r0)) | (carry_in ? kFlags : 0);
        in.writes = (compare ? 0 : bit(r0)) | kFlags;
    } else if ((hw >> 11) == 0b01001) {  // LDR literal
        // The PC, which is the base here, is not entered in reads.
        in.writes = bit(r8);
    } else if ((hw >> 12) == 0b0101 && ((hw >> 9) & 7) >= 3) {  // loads, register offset
        in.reads = bit(r3) | bit(r6);
        in.writes = bit(r0);
        in.load_base = static_cast<std::int8_t>(r3);
        in.load_index = static_cast<std::int8_t>(r6);
        const unsigned op = (hw >> 9) & 7;
        // Ops 3 and 6 are the signed and unsigned byte loads; the sign extension is not recorded.
        in.load_size = op == 4 ? 4 : (op == 5 || op == 7) ? 2 : 1;
    } else if (((hw >> 13) == 0b011 || (hw >> 12) == 0b1000) &&
               (hw & 0x0800) != 0) {  // loads, immediate
        in.reads = bit(r3);
        in.writes = bit(r0);
        in.load_base = static_cast<std::int8_t>(r3);
        const unsigned imm = (hw >> 6) & 0x1F;
        const bool halfword = (hw >> 12) == 0b1000, byte = !halfword && (hw & 0x1000) != 0;
        in.load_size = halfword ? 2 : byte ? 1 : 4;
        // The immediate counts in units of the access size: 0x6848, LDR r0, [r1, #4], holds 1 and
        // gives 1 * 4 = 4.
        in.load_offset = static_cast<std::uint16_t>(imm * in.load_size);
    } else if ((hw & 0xFF00) == 0xB200) {  // SXTH, SXTB, UXTH, UXTB
        in.reads = bit(r3);
        in.writes = bit(r0);
    } else if ((hw & 0xF500) == 0xB100) {  // CBZ, CBNZ
        // The mask leaves out bit 11, which tells CBZ from CBNZ, and bit 9, part of the offset.
        // Neither form reads the flags.
        in.reads = bit(r0);
    } else if ((hw >> 12) == 0b1101 && ((hw >> 8) & 0xF) < 0xE) {  // conditional branch
        in.reads = kFlags;
    } else if ((hw >> 11) == 0b11100 || hw == 0xBF00) {  // B, NOP
    } else {
        // Stores, PUSH, POP, LDM and STM are among the forms that land here; their empty masks do
        // not mean that they use no registers.
        in.registers_known = false;
    }
}

ThumbInstruction narrow(std::uint16_t hw) {
    ThumbInstruction in;
    narrow_registers(hw, in);
    if ((hw >> 12) == 0b0101) {
        // Load/store with register offset: STR, STRH, STRB are the first three.
        in.cycles = 2;
        in.effects = ((hw >> 9) & 7) < 3;
        in.device_access = true;
    } else if ((hw >> 11) == 0b01001) {
        in.cycles = 2;  // LDR literal
    } else if ((hw >> 13) == 0b011 || (hw >> 12) == 0b1000 || (hw >> 12) == 0b1001) {
        in.cycles = 2;  // LDR/STR immediate, halfword, SP-relative; bit 11 tells a load
        in.effects = (hw & 0x0800) == 0;
        // SP-relative forms (1001) are left out, as is the literal load above; other bases can
        // point at a peripheral.
        in.device_access = (hw >> 12) != 0b1001;
    } else if ((hw >> 12) == 0b1011) {
        const unsigned op = (hw >> 8) & 0xF;
        if (op == 0b0100 || op == 0b0101) {  // PUSH
            // Bit 8 is LR, counted with the eight low registers: 0xB510, PUSH {r4, lr}, has two
            // bits set and takes 3 cycles.
            in.cycles = static_cast<std::uint8_t>(1 + std::popcount(hw & 0x1FFu));
            in.effects = true;
        } else if (op == 0b1100 || op == 0b1101) {  // POP
            in.cycles = static_cast<std::uint8_t>(1 + std::popcount(hw & 0x1FFu));
        } else if ((hw & 0xFFE0) == 0xB660) {  // CPS
            // The mask ignores bit 4, so enabling (0xB662) and disabling (0xB672) both match.
            in.effects = true;
            in.writes_special = true;
        } else if (op == 0b1110) {  // BKPT
            in.effects = true;
        }
    } else if ((hw >> 12) == 0b1100) {  // STM/LDM
        // Bits 8 to 10 hold the base register here, so only the low eight bits are counted.
        in.cycles = static_cast<std::uint8_t>(1 + std::popcount(hw & 0xFFu));
        in.effects = (hw & 0x0800) == 0;
        in.device_access = true;
    } else if ((hw >> 8) == 0xDF || (hw >> 8) == 0xDE) {  // SVC, UDF
        in.effects = true;
    }
    return in;
}

ThumbInstruction wide(std::uint16_t hw1, std::uint16_t hw2) {
    ThumbInstruction in;
    in.length = 4;
    const unsigned base = hw1 & 0xFu;
    const bool device_base = base != 13 && base != 15;  // not SP, not a literal
    // decode_thumb sends only prefixes that make this 1, 2 or 3.
    const unsigned op1 = (hw1 >> 11) & 3;
    const unsigned op2 = (hw1 >> 4) & 0x7F;
    if (op1 == 1) {
        if ((op2 & 0b1100100) == 0b0000000) {  // LDM/STM, PUSH.W/POP.W
            // 0xE92D 0x41F0, PUSH.W {r4-r8, lr}, lists six registers and takes 7 cycles.
            in.cycles = static_cast<std::uint8_t>(1 + std::popcount(static_cast<unsigned>(hw2)));
            in.effects = (hw1 & 0x0010) == 0;
            in.device_access = device_base;
        } else if ((op2 & 0b1100100) == 0b0000100) {  // dual, exclusive, table branch
            // Tested first because a table branch would also pass the exclusive test below and be
            // given effects.
            if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) {
                in.cycles = 2;  // TBB/TBH
            } else if ((op2 & 0b0010010) == 0 || (hw1 & 0xFFE0) == 0xE8C0) {
                in.cycles = 2;  // LDREX/STREX and their byte/halfword forms
                // Loads count too, since LDREX changes the exclusive monitor.
                in.effects = true;
            } else {
                in.cycles = 3;  // LDRD/STRD
                in.effects = (hw1 & 0x0010) == 0;
            }
            in.device_access = device_base;
        } else if ((op2 & 0b1000000) != 0) {
            in.effects = true;  // coprocessor: none on this core, the emulator faults it
        }
        return in;
    }
    if (op1 == 2) {
        if ((hw2 & 0x8000) != 0 && (hw2 & 0x5000) == 0) {
            const unsigned misc = (hw1 >> 4) & 0x3F;
            // Conditional branches share this space, but their condition fills the top four bits
            // of misc and stays below 1110, so none of these values match them.
            if ((misc & 0b111110) == 0b111000 || misc == 0b111011 || misc == 0b111111)
                in.effects = true;  // MSR, barriers and hints, UDF
            in.writes_special = (misc & 0b111110) == 0b111000;
        }
        return in;  // data processing immediate, branches
    }
    // op1 == 3
    if ((op2 & 0b1110001) == 0b0000000) {  // store single
        in.cycles = 2;
        in.effects = true;
        in.device_access = device_base;
    } else if ((op2 & 0b1100111) == 0b0000001 || (op2 & 0b1100111) == 0b0000011 ||
               (op2 & 0b1100111) == 0b0000101) {
        in.cycles = 2;  // loads
        in.device_access = device_base;
    } else if ((op2 & 0b1111000) == 0b0110000) {  // multiply, multiply-accumulate
        // A field of 15 means there is no addend: 0xFB01 0xF002, MUL r0, r1, r2, takes 1 cycle.
        const bool accumulate = ((hw2 >> 12) & 0xF) != 0xF;
        in.cycles = accumulate ? 2 : 1;
    } else if ((op2 & 0b1111000) == 0b0111000) {  // long multiply, divide
        const unsigned op = (hw1 >> 4) & 7;
        // SDIV is 1 and UDIV is 3. In 0xFB91 0xF0F2, SDIV r0, r1, r2, the low four bits of hw2
        // give divisor register 2.
        if (op == 0b001 || op == 0b011) {
            in.cycles = 7;
            in.divide = true;
            in.divisor_register = static_cast<std::uint8_t>(hw2 & 0xF);
        } else {
            in.cycles = 5;
        }
    } else if ((op2 & 0b1000000) != 0) {
        in.effects = true;  // coprocessor
    }
    return in;
}

}  // namespace

// The prefix 11100 is the narrow B, so wide forms start at 11101. hw2 is ignored for a narrow
// instruction and may hold whatever follows it.
ThumbInstruction decode_thumb(std::uint16_t hw1, std::uint16_t hw2) {
    const unsigned top5 = hw1 >> 11;
    if (top5 == 0b11101 || top5 == 0b11110 || top5 == 0b11111) return wide(hw1, hw2);
    return narrow(hw1);
}

}  // namespace sim
