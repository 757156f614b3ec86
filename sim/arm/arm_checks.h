// The checks the chip makes before an instruction runs that the emulation
// engine leaves out: the alignment of LDM, STM, LDRD, STRD and the exclusives
// (always), of every halfword and word load and store and TBH with
// CCR.UNALIGN_TRP set, a division by zero with CCR.DIV_0_TRP set, and the
// coprocessor space (CDP, MCR, MRC, MCRR, MRRC, LDC, STC and the floating-point
// instructions among them), which a Cortex-M3 without a coprocessor refuses
// with NOCP. The core watches only the instructions that need one (a hook on
// each, installed when its block is first seen) and takes the fault before the
// instruction has any effect. PUSH, POP and every other SP-based LDM, STM, LDRD
// and STRD need none: SP[1:0] is always zero, so the shipped images, which use
// no other, run no hook at all while both traps are clear.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace sim::arm_checks {

enum class Fault { Unaligned, DivideByZero, NoCoprocessor };

// Whether the instruction (its two first halfwords) needs a check under this CCR.
bool needs_check(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t ccr);

// The fault the chip takes on the instruction at pc before running it, if any;
// reg(n) gives register n (13 SP, 15 unused: literal addresses come from pc).
std::optional<Fault> check(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t pc,
                           std::uint32_t ccr, const std::function<std::uint32_t(int)>& reg);

}  // namespace sim::arm_checks
