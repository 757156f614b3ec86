#!/usr/bin/env python3
"""Instruction semantics: generated Thumb-2 sequences on the emulated core and
under QEMU's Cortex-M3, compared register by register, flag by flag and word by
word.

The generator draws from the instructions arm-none-eabi-gcc -mcpu=cortex-m3
emits (data processing with and without flags, shifts, multiplies, divides,
bit fields, saturation, extensions, IT blocks, loads and stores of every width
and addressing mode). Each sequence starts from random registers and flags,
runs, and pushes r0-r12 and APSR into its own record; a scratch buffer takes its
stores. An image holds many sequences; the records and the buffer are compared
at the end. A failure names the seed, the image and the sequence, with its
instructions, so it can be run again alone.
"""

from __future__ import annotations

import argparse
import pathlib
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import qemu_gdb  # noqa: E402

RESULTS = 0x20000400      # 14 words per sequence
SCRATCH = 0x20001C00      # 256 bytes the loads and stores use, base in r12
SCRATCH_WORDS = 64
LOW = [f"r{i}" for i in range(8)]
ALL = [f"r{i}" for i in range(12)]  # r12 is the memory base, SP and PC stay out
CONDITIONS = ["eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le"]


def modified_immediate(rng: random.Random) -> int:
    kind = rng.randrange(4)
    b = rng.randrange(256)
    if kind == 0:
        return b
    if kind == 1:
        return b * 0x00010001
    if kind == 2:
        return b * 0x01010101
    return ((b | 0x80) << rng.randrange(0, 24)) & 0xFFFFFFFF


def instruction(rng: random.Random) -> list[str]:
    d, n, m, a = (rng.choice(ALL) for _ in range(4))
    ld, ln, lm = (rng.choice(LOW) for _ in range(3))
    shift = rng.choice(["lsl", "lsr", "asr", "ror"])
    amount = rng.randrange(1, 32)
    choice = rng.randrange(30)
    if choice == 0:
        return [f"{rng.choice(['adds', 'subs'])} {ld}, {ln}, {lm}"]
    if choice == 1:
        return [f"{rng.choice(['adds', 'subs'])} {ld}, {ln}, #{rng.randrange(8)}"]
    if choice == 2:
        return [f"{rng.choice(['adcs', 'sbcs', 'ands', 'orrs', 'eors', 'bics', 'mvns', 'muls'])} {ld}, {lm}"
                if True else ""]
    if choice == 3:
        return [f"{rng.choice(['lsls', 'lsrs', 'asrs', 'rors'])} {ld}, {lm}"]
    if choice == 4:
        return [f"{rng.choice(['lsls', 'lsrs', 'asrs'])} {ld}, {lm}, #{rng.randrange(1, 32)}"]
    if choice == 5:
        op = rng.choice(["add", "sub", "and", "orr", "eor", "bic", "orn", "adc", "sbc", "rsb"])
        s = rng.choice(["", "s"])
        return [f"{op}{s}.w {d}, {n}, {m}, {shift} #{amount}"]
    if choice == 6:
        op = rng.choice(["add", "sub", "and", "orr", "eor", "bic", "orn", "adc", "sbc", "rsb"])
        s = rng.choice(["", "s"])
        return [f"{op}{s}.w {d}, {n}, #{modified_immediate(rng)}"]
    if choice == 7:
        return [f"{rng.choice(['addw', 'subw'])} {d}, {n}, #{rng.randrange(4096)}"]
    if choice == 8:
        return [f"{rng.choice(['cmp', 'cmn', 'tst', 'teq'])}.w {n}, {m}, {shift} #{amount}"]
    if choice == 9:
        return [f"{rng.choice(['cmp', 'cmn', 'tst', 'teq'])}.w {n}, #{modified_immediate(rng)}"]
    if choice == 10:
        return [f"{rng.choice(['mul', 'udiv', 'sdiv'])} {d}, {n}, {m}"]
    if choice == 11:
        return [f"{rng.choice(['mla', 'mls'])} {d}, {n}, {m}, {a}"]
    if choice == 12:
        lo, hi = rng.sample(ALL, 2)
        return [f"{rng.choice(['umull', 'smull', 'umlal', 'smlal'])} {lo}, {hi}, {n}, {m}"]
    if choice == 13:
        return [f"{rng.choice(['clz', 'rbit', 'rev', 'rev16', 'revsh'])} {d}, {m}"]
    if choice == 14:
        return [f"{rng.choice(['uxtb', 'uxth', 'sxtb', 'sxth'])}.w {d}, {m}, ror #{rng.choice([0, 8, 16, 24])}"]
    if choice == 15:
        lsb = rng.randrange(32)
        width = rng.randrange(1, 33 - lsb)
        op = rng.choice(["ubfx", "sbfx", "bfi"])
        return [f"{op} {d}, {n}, #{lsb}, #{width}"]
    if choice == 16:
        lsb = rng.randrange(32)
        return [f"bfc {d}, #{lsb}, #{rng.randrange(1, 33 - lsb)}"]
    if choice == 17:
        return [f"movw {d}, #{rng.randrange(65536)}", f"movt {d}, #{rng.randrange(65536)}"]
    if choice == 18:
        sat = rng.randrange(1, 33)
        return [f"ssat {d}, #{sat}, {n}, {rng.choice(['lsl', 'asr'])} #{rng.randrange(1, 32)}"
                if rng.randrange(2) else f"usat {d}, #{sat - 1}, {n}"]
    if choice == 19:
        c = rng.choice(CONDITIONS)
        return [f"ite {c}", f"mov{c} {d}, {n}", f"add{'' if True else ''}{invert(c)} {d}, {d}, #{rng.randrange(256)}"]
    if choice == 20:
        c = rng.choice(CONDITIONS)
        return [f"it {c}", f"{rng.choice(['adds', 'subs', 'eors'])}{c}.w {d}, {n}, {m}"]
    if choice == 21:
        return [f"{rng.choice(['lsl', 'lsr', 'asr', 'ror'])}{rng.choice(['', 's'])}.w {d}, {n}, {m}"]
    if choice == 22:
        size = rng.choice([("ldr", 4), ("ldrh", 2), ("ldrsh", 2), ("ldrb", 1), ("ldrsb", 1)])
        return [f"{size[0]}.w {d}, [r12, #{rng.randrange(0, 252 // size[1]) * size[1]}]"]
    if choice == 23:
        size = rng.choice([("str", 4), ("strh", 2), ("strb", 1)])
        return [f"{size[0]}.w {d}, [r12, #{rng.randrange(0, 252 // size[1]) * size[1]}]"]
    if choice == 24:
        # unaligned word and halfword accesses: the chip serves them (no trap)
        op = rng.choice(["ldr", "ldrh", "str", "strh"])
        return [f"{op}.w {d}, [r12, #{rng.randrange(1, 240)}]"]
    if choice == 25:
        lo, hi = rng.sample(ALL, 2)
        op = rng.choice(["ldrd", "strd"])
        # Word-aligned only: an unaligned LDRD or STRD faults (the exception probes).
        return [f"{op} {lo}, {hi}, [r12, #{rng.randrange(0, 60) * 4}]"]
    if choice == 26:
        return [f"mov{rng.choice(['', 's'])} {d}, {m}, {shift} #{amount}"]
    if choice == 27:
        return [f"{rng.choice(['mvn', 'mov'])}{rng.choice(['', 's'])}.w {d}, #{modified_immediate(rng)}"]
    if choice == 28:
        return [f"rrx{rng.choice(['', 's'])} {d}, {m}"]
    return [f"{rng.choice(['adds', 'subs', 'movs', 'cmp'])} {ld}, #{rng.randrange(256)}"
            if True else ""]


def invert(c: str) -> str:
    pairs = dict(eq="ne", ne="eq", cs="cc", cc="cs", mi="pl", pl="mi", vs="vc", vc="vs", hi="ls",
                 ls="hi", ge="lt", lt="ge", gt="le", le="gt")
    return pairs[c]


def sequence(rng: random.Random, length: int) -> tuple[list[str], list[str]]:
    setup = [f"ldr r{i}, ={rng.getrandbits(32):#x}" for i in range(12)]
    setup += [f"ldr r12, ={SCRATCH:#x}", f"ldr r0, ={rng.getrandbits(5) << 27:#x}",
              "msr APSR_nzcvq, r0", f"ldr r0, ={rng.getrandbits(32):#x}"]
    body: list[str] = []
    while len(body) < length:
        body += instruction(rng)
    return setup, body


def image_source(rng: random.Random, sequences: int, length: int) -> tuple[str, list[list[str]]]:
    lines = [".syntax unified", ".cpu cortex-m3", ".thumb", ".section .vectors, \"ax\"",
             ".word 0x20001000", ".word reset + 1", ".rept 14", ".word hang + 1", ".endr",
             ".text", ".global reset", ".thumb_func", "reset:"]
    # The scratch buffer starts from a pattern.
    lines += [f"ldr r0, ={SCRATCH:#x}", "ldr r1, =0x9E3779B9", "movs r2, #0",
              "1: str r1, [r0, r2]", "ror r1, r1, #7", "addw r1, r1, #0x567", "adds r2, #4",
              f"cmp r2, #{4 * SCRATCH_WORDS}", "blt 1b"]
    bodies = []
    for i in range(sequences):
        setup, body = sequence(rng, length)
        bodies.append(body)
        lines += [f"ldr r0, ={RESULTS + 56 * (i + 1):#x}", "mov sp, r0"] + setup + body
        lines += ["push {r0-r12}", "mrs r0, apsr", "push {r0}", ".ltorg" if i % 8 == 7 else ""]
        if i % 8 == 7:
            lines.insert(len(lines) - 1, "b 2f")
            lines.append("2:")
    lines += [".global probe_done", ".type probe_done, %function", ".thumb_func", "probe_done:",
              "b probe_done", ".thumb_func", "hang:", "b hang", ".ltorg"]
    return "\n".join(lines) + "\n", bodies


def build(source: str, work: pathlib.Path, name: str, gcc: str) -> pathlib.Path:
    src, elf = work / f"{name}.S", work / f"{name}.elf"
    src.write_text(source)
    result = subprocess.run([gcc, "-mcpu=cortex-m3", "-mthumb", "-nostdlib", "-nostartfiles", "-Wl,-e,reset",
                    "-Wl,--section-start=.vectors=0x08000000", "-Wl,-Ttext=0x08000100",
                    str(src), "-o", str(elf)], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{name} does not assemble:\n{result.stderr[-3000:]}")
    return elf


def symbol(elf: pathlib.Path, name: str) -> int:
    out = subprocess.run(["arm-none-eabi-nm", str(elf)], capture_output=True, text=True, check=True)
    for line in out.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise KeyError(name)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runner", required=True)
    parser.add_argument("--gcc", default="arm-none-eabi-gcc")
    parser.add_argument("--seed", type=int, default=20261220)
    parser.add_argument("--images", type=int, default=10)
    parser.add_argument("--sequences", type=int, default=100)
    parser.add_argument("--length", type=int, default=24)
    args = parser.parse_args()

    failures = 0
    instructions = 0
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        for image in range(args.images):
            rng = random.Random(f"{args.seed}:{image}")
            source, bodies = image_source(rng, args.sequences, args.length)
            instructions += sum(len(b) for b in bodies)
            elf = build(source, work, f"diff{image}", args.gcc)
            words = 14 * args.sequences
            out = subprocess.run([args.runner, str(elf), "50", hex(RESULTS + 56), str(words)],
                                 capture_output=True, text=True, check=True).stdout
            fields = {line.split(" ", 1)[0]: line.split(" ", 1)[1] if " " in line else ""
                      for line in out.splitlines()}
            core = [int(w, 16) for w in fields["memory"].split()]
            core_scratch_out = subprocess.run([args.runner, str(elf), "50", hex(SCRATCH), str(SCRATCH_WORDS)],
                                              capture_output=True, text=True, check=True).stdout
            core_scratch = [int(w, 16) for w in core_scratch_out.split("memory", 1)[1].splitlines()[0].split()]
            if fields.get("fault"):
                print(f"seed {args.seed} image {image}: the core faulted: {fields['fault']}")
                failures += 1
                continue
            with qemu_gdb.QemuGdb(elf) as q:
                q.breakpoint(symbol(elf, "probe_done"))
                if not q.run(timeout=10):
                    print(f"seed {args.seed} image {image}: QEMU did not reach the end")
                    failures += 1
                    continue
                qemu = []
                for start in range(0, words, 256):
                    qemu += q.words(RESULTS + 56 + 4 * start, min(256, words - start))
                qemu_scratch = q.words(SCRATCH, SCRATCH_WORDS)
            names = ["APSR"] + [f"r{i}" for i in range(13)]
            for i in range(args.sequences):
                # push {r0} of APSR lands below push {r0-r12}: record is APSR, r0..r12
                got, want = core[14 * i:14 * i + 14], qemu[14 * i:14 * i + 14]
                if got != want:
                    failures += 1
                    diffs = ", ".join(f"{names[k]} core {got[k]:#010x} QEMU {want[k]:#010x}"
                                      for k in range(14) if got[k] != want[k])
                    print(f"seed {args.seed} image {image} sequence {i}: {diffs}\n    " +
                          "\n    ".join(bodies[i]))
            if core_scratch != qemu_scratch:
                failures += 1
                print(f"seed {args.seed} image {image}: the scratch memory differs: " +
                      ", ".join(f"+{4 * k:#x} core {a:#010x} QEMU {b:#010x}"
                                for k, (a, b) in enumerate(zip(core_scratch, qemu_scratch)) if a != b))
    print(f"{args.images * args.sequences} sequences, {instructions} instructions, seed {args.seed}: "
          f"{failures} differences")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
