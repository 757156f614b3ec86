// The cycle model of the emulated Cortex-M3: what one Thumb-2 instruction costs,
// from its encoding alone (the core's technical reference manual, instruction
// timings with zero wait states).
//
//   data processing, MUL, IT, NOP, CBZ not taken, branch not taken   1
//   MLA, MLS                                                          2
//   UMULL, SMULL, UMLAL, SMLAL (3 to 7 on the chip)                   5
//   SDIV, UDIV (2 to 12 on the chip, by operand size)                 7
//   LDR, STR and their byte/halfword forms, TBB, TBH                  2
//   LDRD, STRD                                                        3
//   LDM, STM, PUSH, POP of N registers                                1 + N
//   a taken branch or any write to the PC                  + 2 (pipeline refill)
//   ... whose target lies in flash                         + the flash wait states
//   exception entry / return / tail-chained entry                     12 / 12 / 6
//
// The prefetch buffer hides the wait states of sequential fetches; with it
// switched off every 8-byte flash line fetched costs the wait states as well.
// Value-dependent timings (division, long multiplies, pipelined loads) take one
// documented figure: a firmware loop's length in cycles is then a fixed number,
// the same on every run.
#pragma once

#include <cstdint>

namespace sim {

struct ThumbInstruction {
    std::uint8_t length = 2;  // bytes
    std::uint8_t cycles = 1;
    // Changes memory or core state beyond the registers: stores, exclusives,
    // PRIMASK/BASEPRI writes, SVC, BKPT, barriers. A loop without any of these
    // can only repeat itself until something outside it changes.
    bool effects = false;
    // Writes a special register (CPS, MSR): the masks and CONTROL.
    bool writes_special = false;
    // A load or store through a register base other than SP or PC: the only kind
    // that can reach a peripheral.
    bool device_access = false;
    bool divide = false;  // SDIV/UDIV: the divisor is register divisor_register
    std::uint8_t divisor_register = 0;
    // The registers it reads and writes (bit n for Rn, kFlags for NZCV), known
    // for the narrow forms that waiting loops are made of: loads, compares and
    // tests, moves, shifts, arithmetic, conditional branches.
    bool registers_known = false;
    std::uint32_t reads = 0, writes = 0;
    // A load's address: the base register plus an index register or an offset.
    std::int8_t load_base = -1, load_index = -1;
    std::uint16_t load_offset = 0;
    std::uint8_t load_size = 0;
    static constexpr std::uint32_t kFlags = 1u << 16;
};

// hw1 is the first halfword, hw2 the one after it (ignored for 16-bit forms).
ThumbInstruction decode_thumb(std::uint16_t hw1, std::uint16_t hw2);

namespace cycle_cost {
inline constexpr int kBranchRefill = 2;
inline constexpr int kExceptionEntry = 12;
inline constexpr int kExceptionReturn = 12;
inline constexpr int kTailChain = 6;
}  // namespace cycle_cost

}  // namespace sim
