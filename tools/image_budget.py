#!/usr/bin/env python3
"""Flash, RAM and stack of the chip images against their budgets.

For each image it reads the ELF (sections, segments, symbols, vector table), the
linker map (which object costs what) and the call graph that the compiler left
beside every object (-fcallgraph-info=su, <source>.ci), and prints:

  - flash (everything loaded into flash, the .data image included) and RAM (from
    the bottom of RAM to the end of .bss, the main stack included) against the
    image's goals and the hard limits;
  - the deepest stack chain of the main program plus the exception handlers that
    can nest on top of it, against the 1 KB main stack;
  - the memory layout: main stack at the very bottom of RAM, .data and .bss
    above it, the initial stack pointer at its top, all RAM inside the 8 KB of
    the smallest part;
  - the biggest contributors, by module, by library member and by section.

It exits non-zero when an image's flash passes its goal (the flash goal is a
budget: cellkeeper must fit the 16 KB parts of the family), an image breaks a
hard limit (flash or RAM), its layout is wrong, or its worst-case stack overruns
the main stack; missing the RAM goal is reported, not failed.

Standard library only; the toolchain's objdump supplies the disassembly.
"""

from __future__ import annotations

import argparse
import dataclasses
import pathlib
import re
import struct
import subprocess
import sys

FLASH_ORIGIN = 0x08000000
RAM_ORIGIN = 0x20000000
HARD_FLASH = 32 * 1024
HARD_RAM = 8 * 1024
MAIN_STACK = 1024
# An exception pushes eight words, plus one of padding to keep the frame 8-byte
# aligned (CCR.STKALIGN): 36 bytes at most on a Cortex-M3, which has no FPU.
EXCEPTION_FRAME = 36

FONT_SYMBOLS = {"ascii", "Hzk", "HzkIndex"}


# ---------------------------------------------------------------------------
# ELF


@dataclasses.dataclass(frozen=True)
class Section:
    name: str
    type: int
    flags: int
    addr: int
    offset: int
    size: int


@dataclasses.dataclass(frozen=True)
class Segment:
    type: int
    vaddr: int
    paddr: int
    filesz: int
    memsz: int


SHT_NOBITS = 8
SHT_SYMTAB = 2
SHF_ALLOC = 2
PT_LOAD = 1


class Elf:
    def __init__(self, path: pathlib.Path):
        self.data = path.read_bytes()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 1 or d[5] != 1:
            raise ValueError(f"{path}: not a 32-bit little-endian ELF file")
        (_, _, _, _, phoff, shoff, _, _, phentsize, phnum, shentsize, shnum,
         shstrndx) = struct.unpack_from("<HHIIIIIHHHHHH", d, 16)
        raw = [struct.unpack_from("<IIIIIIIIII", d, shoff + i * shentsize) for i in range(shnum)]
        strtab = raw[shstrndx]
        self.sections = [
            Section(self._str(strtab[4], s[0]), s[1], s[2], s[3], s[4], s[5]) for s in raw
        ]
        self.segments = []
        for i in range(phnum):
            p = struct.unpack_from("<IIIIIIII", d, phoff + i * phentsize)
            self.segments.append(Segment(p[0], p[2], p[3], p[4], p[5]))
        self.symbols: dict[str, int] = {}
        for i, s in enumerate(raw):
            if s[1] != SHT_SYMTAB:
                continue
            names_offset = raw[s[6]][4]
            for j in range(s[5] // 16):
                name_index, value, _, _, _, _ = struct.unpack_from("<IIIBBH", d, s[4] + j * 16)
                name = self._str(names_offset, name_index)
                if name:
                    self.symbols.setdefault(name, value)

    def _str(self, table_offset: int, index: int) -> str:
        end = self.data.index(b"\0", table_offset + index)
        return self.data[table_offset + index:end].decode()

    def section(self, name: str) -> Section | None:
        return next((s for s in self.sections if s.name == name), None)

    def words(self, section: Section, count: int) -> list[int]:
        return list(struct.unpack_from(f"<{count}I", self.data, section.offset))


# ---------------------------------------------------------------------------
# Linker map: who owns each byte


@dataclasses.dataclass(frozen=True)
class Piece:
    output: str  # output section (.text, .data, ...)
    name: str  # input section (.text.foo, .rodata.ascii, *fill*)
    addr: int
    size: int
    owner: str  # object or library member


def parse_map(path: pathlib.Path) -> list[Piece]:
    lines = path.read_text(errors="replace").splitlines()
    try:
        start = lines.index("Linker script and memory map")
    except ValueError:
        raise ValueError(f"{path}: no memory map in this file") from None
    pieces = []
    output = None
    pending = None
    out_re = re.compile(r"^(\.[\w.]+)(?:\s+0x[0-9a-f]+\s+0x[0-9a-f]+(?: load address 0x[0-9a-f]+)?)?\s*$")
    in_re = re.compile(r"^ (\.[\w.$-]+|COMMON|\*fill\*)(?:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s*(.*))?$")
    cont_re = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
    for line in lines[start + 1:]:
        if pending is not None:
            m = cont_re.match(line)
            if m:
                pieces.append(Piece(output, pending, int(m[1], 16), int(m[2], 16), m[3].strip()))
            pending = None
            continue
        m = out_re.match(line)
        if m:
            output = m[1]
            continue
        m = in_re.match(line)
        if m and output is not None:
            if m[2] is None:
                pending = m[1]
            else:
                owner = m[4].strip() or "alignment padding"
                pieces.append(Piece(output, m[1], int(m[2], 16), int(m[3], 16), owner))
    return [p for p in pieces if p.size > 0]


def owner_label(owner: str) -> str:
    """A short name for an object: the source path, or library(member)."""
    m = re.search(r"CMakeFiles/[^/]+\.dir/(.+)\.obj$", owner)
    if m:
        return m[1]
    m = re.search(r"lib([\w+]+)\.a\((.+)\)$", owner)
    if m:
        library, member = m[1], m[2]
        member = re.sub(r"^lib_a-", "", member)
        member = re.sub(r"\.o$", "", member)
        return f"lib{library}: {member}"
    return owner


def category(label: str, section: str) -> str:
    """What a piece is, in the terms of the budget discussion."""
    if re.search(r"\.rodata\.(" + "|".join(FONT_SYMBOLS) + r")$", section):
        return "fonts (ZIKU)"
    if label == "alignment padding" or label == "*fill*":
        return "alignment padding"
    if label.startswith("libgcc:"):
        return "soft-float double (libgcc)" if "df" in label else "libgcc, other"
    if label.startswith("libc_nano:"):
        if re.search(r"printf|fvwrite|wbuf|wsetup|makebuf|fflush|findfp|stdio|putc|puts", label):
            return "newlib formatted output"
        return "newlib, other"
    if label.startswith(("libstdc++", "libsupc++")):
        return "C++ runtime"
    if label.startswith("lib"):
        return label.split(":")[0]
    return "firmware: " + label.split("/")[0] + "/"


# ---------------------------------------------------------------------------
# Stack: call graph from the compiler's .ci files, completed with the calls the
# compiler adds behind the call graph's back (memcpy, memset, soft-float
# routines), which only the disassembly shows.


@dataclasses.dataclass
class Function:
    frame: int | None = None  # bytes, None when unknown
    dynamic: bool = False
    callees: set[str] = dataclasses.field(default_factory=set)
    indirect: bool = False


def symbol_of(title: str) -> str:
    """The symbol of a call-graph node: file-local functions carry their source
    path in front ("/src/common/serial.cpp:_ZN12_GLOBAL__N_1..."); the ELF and the
    disassembly know them by the plain name."""
    return title.rsplit(":", 1)[-1]


def parse_callgraphs(ci_files: list[pathlib.Path]) -> dict[str, Function]:
    functions: dict[str, Function] = {}
    node_re = re.compile(r'node: \{ title: "([^"]+)" label: "([^"]*)"')
    edge_re = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
    for path in ci_files:
        for line in path.read_text(errors="replace").splitlines():
            m = node_re.match(line)
            if m:
                f = functions.setdefault(symbol_of(m[1]), Function())
                frame = re.search(r"(\d+) bytes \(([^)]*)\)", m[2])
                if frame:
                    # Local functions of two objects may share a name: keep the larger.
                    f.frame = max(f.frame or 0, int(frame[1]))
                    f.dynamic = f.dynamic or "dynamic" in frame[2] and "bounded" not in frame[2]
                continue
            m = edge_re.match(line)
            if m:
                source = functions.setdefault(symbol_of(m[1]), Function())
                if m[2] == "__indirect_call":
                    source.indirect = True
                else:
                    source.callees.add(symbol_of(m[2]))
    functions.pop("__indirect_call", None)
    return functions


def disassembly_calls(objdump: str, elf_path: pathlib.Path) -> dict[str, tuple[int, set[str], bool]]:
    """Per function: stack taken by its prologue, the functions it calls or
    tail-calls, and whether it calls through a register."""
    text = subprocess.run([objdump, "-d", "--no-show-raw-insn", str(elf_path)], check=True,
                          capture_output=True, text=True).stdout
    result: dict[str, tuple[int, set[str], bool]] = {}
    current = None
    prologue = 0
    frame = 0
    callees: set[str] = set()
    indirect = False
    head_re = re.compile(r"^[0-9a-f]+ <([^>]+)>:$")
    insn_re = re.compile(r"^\s+[0-9a-f]+:\s+(\S+)\s*(.*)$")

    def flush():
        if current is not None:
            result[current] = (frame, callees, indirect)

    for line in text.splitlines():
        m = head_re.match(line)
        if m:
            flush()
            current, prologue, frame, callees, indirect = m[1], 0, 0, set(), False
            continue
        m = insn_re.match(line)
        if not m or current is None:
            continue
        op, args = m[1], m[2]
        prologue += 1
        if prologue <= 6:
            if op.startswith("push") or (op.startswith("stmdb") and args.startswith("sp!")):
                frame += 4 * register_count(args)
            sub = re.match(r"sp, (?:sp, )?#(\d+)", args)
            if op.startswith(("sub", "subw")) and sub:
                frame += int(sub[1])
        target = re.search(r"<([^>+]+)>", args)
        if op in ("bl", "blx") and target:
            callees.add(target[1])
        elif op in ("blx",) or (op.startswith("bx") and not args.startswith("lr")):
            indirect = True
        elif op.startswith("b") and target and target[1] != current and op in (
                "b", "b.w", "b.n"):
            callees.add(target[1])  # a tail call
    flush()
    return result


def register_count(args: str) -> int:
    m = re.search(r"\{([^}]*)\}", args)
    if not m:
        return 0
    count = 0
    for part in m[1].split(","):
        part = part.strip()
        r = re.fullmatch(r"r(\d+)-r(\d+)", part)
        count += int(r[2]) - int(r[1]) + 1 if r else 1
    return count


@dataclasses.dataclass
class StackReport:
    depth: int
    chain: list[str]
    notes: list[str]


def deepest(root: str, graph: dict[str, Function]) -> StackReport:
    notes: list[str] = []
    memo: dict[str, tuple[int, list[str]]] = {}

    def walk(name: str, path: tuple[str, ...]) -> tuple[int, list[str]]:
        if name in path:
            notes.append(f"recursion through {name}: the figure is not a bound")
            return 0, [name]
        if name in memo:
            return memo[name]
        f = graph.get(name)
        if f is None:
            notes.append(f"{name}: no frame known, counted as 0")
            return 0, [name]
        if f.dynamic:
            notes.append(f"{name}: frame of dynamic size")
        if f.indirect:
            notes.append(f"{name}: calls through a pointer, callees not counted")
        best = (0, [])
        for callee in sorted(f.callees):
            sub = walk(callee, path + (name,))
            if sub[0] > best[0]:
                best = sub
        result = ((f.frame or 0) + best[0], [name] + best[1])
        memo[name] = result
        return result

    depth, chain = walk(root, ())
    return StackReport(depth, chain, sorted(set(notes)))


# ---------------------------------------------------------------------------
# One image


@dataclasses.dataclass
class ImageReport:
    name: str
    flash: int
    ram: int
    stack_reserved: int
    data: int
    bss: int
    stack_total: int
    stack_lines: list[str]
    layout_errors: list[str]
    layout_facts: list[str]
    contributors: list[tuple[str, int, int]]  # label, flash, ram
    categories: list[tuple[str, int, int]]
    sections: list[tuple[str, str, int]]  # section, owner, size
    goal_flash: int
    goal_ram: int


def demangle(names: list[str], cxxfilt: str) -> dict[str, str]:
    if not names:
        return {}
    try:
        out = subprocess.run([cxxfilt], input="\n".join(names), check=True, capture_output=True,
                             text=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return {n: n for n in names}
    return dict(zip(names, out))


def without_parameters(name: str) -> str:
    """"ns::Sink::put(char)" -> "ns::Sink::put"; the parameter list is the last
    balanced pair of parentheses."""
    if not name.endswith(")"):
        return name
    depth = 0
    for i in range(len(name) - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(name[i], 0)
        if depth == 0:
            return name[:i]
    return name


def analyse(name: str, elf_path: pathlib.Path, goal_flash: int, goal_ram: int, objdump: str,
            cxxfilt: str) -> ImageReport:
    elf = Elf(elf_path)
    map_path = elf_path.with_suffix(".map")
    pieces = parse_map(map_path)
    ci_dir = elf_path.parent / "CMakeFiles" / f"{name}.dir"
    ci_files = sorted(ci_dir.rglob("*.ci"))

    flash = sum(s.filesz for s in elf.segments
                if s.type == PT_LOAD and FLASH_ORIGIN <= s.paddr < RAM_ORIGIN)
    sym = elf.symbols
    layout_errors: list[str] = []
    layout_facts: list[str] = []
    for needed in ("_sstack", "_estack", "_sdata", "_edata", "_sbss", "_ebss"):
        if needed not in sym:
            layout_errors.append(f"symbol {needed} missing: not linked with stm32f103.ld?")
    if layout_errors:
        ram = max((s.addr + s.size for s in elf.sections
                   if s.flags & SHF_ALLOC and s.addr >= RAM_ORIGIN), default=RAM_ORIGIN) - RAM_ORIGIN
        stack_reserved = 0
    else:
        ram = sym["_ebss"] - RAM_ORIGIN
        stack_reserved = sym["_estack"] - sym["_sstack"]
        if sym["_sstack"] != RAM_ORIGIN:
            layout_errors.append(f"main stack starts at {sym['_sstack']:#010x}, not at the bottom "
                                 f"of RAM ({RAM_ORIGIN:#010x}): an overflow would not fault")
        if stack_reserved != MAIN_STACK:
            layout_errors.append(f"main stack is {stack_reserved} B, not {MAIN_STACK} B")
        others = [s for s in elf.sections if s.flags & SHF_ALLOC and s.addr >= RAM_ORIGIN
                  and s.size > 0 and s.name != ".stack"]
        for s in others:
            if s.addr < sym["_estack"]:
                layout_errors.append(f"{s.name} at {s.addr:#010x} lies inside or below the main "
                                     f"stack (top {sym['_estack']:#010x})")
        vectors = elf.section(".isr_vector")
        if vectors is None or vectors.addr != FLASH_ORIGIN:
            layout_errors.append("no vector table at the start of flash")
        else:
            initial_sp = elf.words(vectors, 1)[0]
            if initial_sp != sym["_estack"]:
                layout_errors.append(f"initial stack pointer {initial_sp:#010x} is not the top of "
                                     f"the main stack ({sym['_estack']:#010x})")
        layout_facts.append(
            f"main stack {sym['_sstack']:#010x}-{sym['_estack']:#010x} at the bottom of RAM, "
            f".data {sym['_sdata']:#010x}-{sym['_edata']:#010x}, "
            f".bss {sym['_sbss']:#010x}-{sym['_ebss']:#010x} above it")
    if ram > HARD_RAM:
        layout_errors.append(f"RAM use {ram} B exceeds the {HARD_RAM} B of the smallest part "
                             "(the 8 KB STM32F100 that QEMU emulates)")

    data = sum(p.size for p in pieces if p.output == ".data")
    bss = sum(p.size for p in pieces if p.output == ".bss")

    # Contributors. .data counts twice: its image in flash and its place in RAM.
    in_flash = {".isr_vector", ".text", ".ARM.exidx", ".data"}
    in_ram = {".data", ".bss"}
    per_owner: dict[str, list[int]] = {}
    per_category: dict[str, list[int]] = {}
    sections = []
    for p in pieces:
        if p.output not in in_flash | in_ram:
            continue
        label = owner_label(p.owner)
        f = p.size if p.output in in_flash else 0
        r = p.size if p.output in in_ram else 0
        for table, key in ((per_owner, label), (per_category, category(label, p.name))):
            entry = table.setdefault(key, [0, 0])
            entry[0] += f
            entry[1] += r
        if p.name != "*fill*":
            sections.append((p.name, label, p.size))
    per_category["main stack (reserved)"] = [0, stack_reserved]

    names = sorted({re.sub(r"^\.(text|rodata|data|bss)\.", "", s[0]) for s in sections})
    plain = demangle(names, cxxfilt)
    sections = sorted(((re.sub(r"^(\.(?:text|rodata|data|bss))\.(.+)$",
                                lambda m: m[1] + " " + plain.get(m[2], m[2]), s[0]), s[1], s[2])
                       for s in sections), key=lambda s: (-s[2], s[0]))

    # Stack: the main program from the reset handler, then whatever can nest on
    # it. SysTick is the only interrupt the images enable; NMI and the faults
    # can still come on top of it.
    graph = parse_callgraphs(ci_files)
    disasm = disassembly_calls(objdump, elf_path)
    for fname, (frame, callees, indirect) in disasm.items():
        f = graph.setdefault(fname, Function())
        if f.frame is None:
            f.frame = frame  # library code: read from its prologue
        f.callees |= {c for c in callees if c in disasm}
        f.indirect = f.indirect or indirect
    handler_names = []
    vectors = elf.section(".isr_vector")
    if vectors is not None:
        by_address = {}
        for fname in disasm:
            if fname in sym:
                by_address.setdefault(sym[fname] & ~1, fname)
        count = vectors.size // 4
        for addr in elf.words(vectors, count)[2:]:
            if addr and (addr & ~1) in by_address:
                handler_names.append(by_address[addr & ~1])
    main_path = deepest("Reset_Handler", graph)
    systick = deepest("SysTickHandler", graph) if "SysTickHandler" in graph else StackReport(0, [], [])
    others = [deepest(h, graph) for h in sorted(set(handler_names)) if h != "SysTickHandler"]
    top = max(others, key=lambda r: r.depth, default=StackReport(0, [], []))
    total = main_path.depth + EXCEPTION_FRAME + systick.depth + EXCEPTION_FRAME + top.depth
    pretty = demangle(sorted(set(main_path.chain + systick.chain + top.chain)), cxxfilt)

    def chain(r: StackReport) -> str:
        return " > ".join(without_parameters(pretty.get(n, n)) for n in r.chain) or "-"

    stack_lines = [
        f"main program {main_path.depth} B: {chain(main_path)}",
        f"SysTick handler {systick.depth} B, NMI or fault handler {top.depth} B "
        f"({chain(top)}), two exception frames of {EXCEPTION_FRAME} B",
    ]
    for note in main_path.notes + systick.notes + top.notes:
        stack_lines.append("note: " + re.sub(r"^(\S+):",
                                             lambda m: pretty.get(m[1], m[1]) + ":", note))
    if not ci_files:
        stack_lines.append(f"note: no call graph files in {ci_dir}: frames read from prologues")

    return ImageReport(
        name, flash, ram, stack_reserved, data, bss, total, stack_lines, layout_errors,
        layout_facts,
        sorted(((k, v[0], v[1]) for k, v in per_owner.items()), key=lambda c: (-c[1] - c[2], c[0])),
        sorted(((k, v[0], v[1]) for k, v in per_category.items()),
               key=lambda c: (-c[1] - c[2], c[0])),
        sections, goal_flash, goal_ram)


# ---------------------------------------------------------------------------
# Output


def kb(n: int) -> str:
    return f"{n / 1024:.1f} KB"


def verdict(used: int, goal: int, limit: int) -> str:
    if used > limit:
        return "OVER THE HARD LIMIT"
    if used > goal:
        return "over the goal"
    return "within the goal"


def print_report(r: ImageReport, top: int) -> list[str]:
    failures = []
    print(f"== {r.name}")
    print(f"  flash {r.flash:6d} B ({kb(r.flash)}) of goal {kb(r.goal_flash)}, "
          f"hard limit {kb(HARD_FLASH)}: {verdict(r.flash, r.goal_flash, HARD_FLASH)}")
    print(f"  RAM   {r.ram:6d} B ({kb(r.ram)}) of goal {kb(r.goal_ram)}, "
          f"hard limit {kb(HARD_RAM)}: {verdict(r.ram, r.goal_ram, HARD_RAM)} "
          f"(main stack {r.stack_reserved} B, .data {r.data} B, .bss {r.bss} B)")
    stack_verdict = "fits" if r.stack_total <= MAIN_STACK else "OVERRUNS THE MAIN STACK"
    print(f"  stack {r.stack_total:6d} B worst case of the {MAIN_STACK} B main stack: "
          f"{stack_verdict}")
    for line in r.stack_lines:
        print(f"        {line}")
    for fact in r.layout_facts:
        print(f"  layout {fact}")
    for error in r.layout_errors:
        print(f"  LAYOUT ERROR {error}")
    print("  by kind (flash B / RAM B):")
    for label, f, ram in r.categories:
        print(f"    {label:36s} {f:6d} {ram:6d}")
    print(f"  biggest modules and library members (flash B / RAM B), top {top}:")
    for label, f, ram in r.contributors[:top]:
        print(f"    {label:36s} {f:6d} {ram:6d}")
    print(f"  biggest sections, top {top}:")
    for name, owner, size in r.sections[:top]:
        print(f"    {size:6d}  {name[:60]:60s} {owner}")
    if r.flash > HARD_FLASH:
        failures.append(f"{r.name}: flash {r.flash} B over the hard limit of {HARD_FLASH} B")
    elif r.flash > r.goal_flash:
        failures.append(f"{r.name}: flash {r.flash} B over its budget of {r.goal_flash} B")
    if r.ram > HARD_RAM:
        failures.append(f"{r.name}: RAM {r.ram} B over the hard limit of {HARD_RAM} B")
    if r.stack_total > MAIN_STACK:
        failures.append(f"{r.name}: worst-case stack {r.stack_total} B overruns the "
                        f"{MAIN_STACK} B main stack")
    failures += [f"{r.name}: {e}" for e in r.layout_errors]
    return failures


def print_markdown(reports: list[ImageReport]) -> None:
    print("| image | flash | goal | RAM (incl. stack) | goal | worst-case stack | of |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for r in reports:
        print(f"| `{r.name}` | {r.flash} B | {r.goal_flash // 1024} KB | {r.ram} B | "
              f"{r.goal_ram // 1024} KB | {r.stack_total} B | {MAIN_STACK} B |")
    for r in reports:
        print(f"\n`{r.name}` by kind:\n\n| kind | flash B | RAM B |\n|---|---:|---:|")
        for label, f, ram in r.categories:
            print(f"| {label} | {f} | {ram} |")


def check_doc(reports: list[ImageReport], doc: pathlib.Path) -> list[str]:
    """The worst-case stack of each image as the figures table of the doc gives it
    (| `name` | flash | goal | RAM | goal | stack | of |) against the one measured."""
    failures = []
    rows = {}
    for line in doc.read_text(encoding="utf-8").splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 7 and cells[0].startswith("`") and cells[5].endswith(" B"):
            rows.setdefault(cells[0].strip("`"), cells[5])
    for r in reports:
        written = rows.get(r.name)
        if written is None:
            failures.append(f"{doc}: no figures row for {r.name}")
        elif written != f"{r.stack_total} B":
            failures.append(f"{doc}: {r.name}'s worst-case stack is given as {written}, the image "
                            f"takes {r.stack_total} B")
    return failures


def size_arg(text: str) -> int:
    m = re.fullmatch(r"(\d+)\s*([kK][bB]?)?", text)
    if not m:
        raise argparse.ArgumentTypeError(f"not a size: {text}")
    return int(m[1]) * (1024 if m[2] else 1)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", nargs=4, action="append", required=True,
                        metavar=("NAME", "ELF", "GOAL_FLASH", "GOAL_RAM"),
                        help="an image, its ELF (map beside it) and its goals, e.g. 16K 6K")
    parser.add_argument("--objdump", default="arm-none-eabi-objdump")
    parser.add_argument("--cxxfilt", default="arm-none-eabi-c++filt")
    parser.add_argument("--top", type=int, default=12)
    parser.add_argument("--markdown", action="store_true", help="print the tables for the docs")
    parser.add_argument("--doc", type=pathlib.Path,
                        help="also fail unless this page's figures give each image's worst-case stack")
    args = parser.parse_args()

    failures = []
    reports = []
    for name, elf, goal_flash, goal_ram in args.image:
        path = pathlib.Path(elf)
        if not path.is_file() or not path.with_suffix(".map").is_file():
            failures.append(f"{name}: {path} or its map is missing; build the ARM images first "
                            "(cmake --preset arm && cmake --build --preset arm)")
            continue
        try:
            reports.append(analyse(name, path, size_arg(goal_flash), size_arg(goal_ram),
                                   args.objdump, args.cxxfilt))
        except (OSError, ValueError, subprocess.CalledProcessError) as error:
            failures.append(f"{name}: {error}")
    if args.doc:
        failures += check_doc(reports, args.doc)
    if args.markdown:
        print_markdown(reports)
    else:
        for r in reports:
            failures += print_report(r, args.top)
    for failure in failures:
        print(f"FAIL {failure}")
    print(f"{len(reports) - len({f.split(':')[0] for f in failures} & {r.name for r in reports})}"
          f" of {len(args.image)} images within their flash budgets and the hard limits")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
