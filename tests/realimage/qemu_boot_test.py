#!/usr/bin/env python3
"""The chip images, unchanged, boot under QEMU and send exactly these bytes on USART1.

What QEMU's STM32F100 gives the images: no crystal (RCC reads 0), so both run on
their fallback for a crystal that does not start; ADC and DMA read 0, so every
sampled entry is 0.

  cellkeeper  the four banner lines, nothing before them;
  cellprobe   the banner, then report blocks at once: with every entry 0 each
              voltage prints 0.00 and the chip temperature
              (1.42 - 0) * 1000 / 4.35 + 25 = 351.4 prints 351; two whole
              blocks are compared.
"""

from __future__ import annotations

import argparse
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import qemu_boot  # noqa: E402

BANNER = (b"\r\n Ambervolt \r\n"
          b"\r\n www.ambervolt.example \r\n"
          b"\r\n ========================= \r\n"
          b"\r\n" + b" " * 27 + b"\r\n")


def volts(v: int) -> tuple[int, int, int]:
    """A value in hundredths of a volt as the three numbers of "%d.%d%d"."""
    return v // 100, (v % 100) // 10, v % 10


def report_block(temperature_1: int, temperature_2: int, current_1: int, current_2: int,
                 voltage_1: int, voltage_2: int, temperature: int, vref: int) -> bytes:
    text = (" Temperature_1            %d.%d%d  V \r\n" % volts(temperature_1)
            + " Temperature_2            %d.%d%d  V \r\n" % volts(temperature_2)
            + " Current_1                %d.%d%d  V \r\n" % volts(current_1)
            + " Current_2                %d.%d%d  V \r\n" % volts(current_2)
            + " Voltage_1                %d.%d%d  V \r\n" % volts(voltage_1)
            + " Voltage_2                %d.%d%d  V \r\n" % volts(voltage_2)
            + " STM32 Temperature        %d  C \r\n" % temperature
            + " STM32 Vref               %d.%d%d  V \r\n\n" % volts(vref))
    return text.encode("ascii")


QEMU_BLOCK = report_block(0, 0, 0, 0, 0, 0, 351, 0)

EXPECTED = {
    "cellkeeper": BANNER,
    "cellprobe": BANNER + QEMU_BLOCK + QEMU_BLOCK,
}


def self_check() -> None:
    # The block's own shape, so that a slip in the table above cannot pass as
    # the image's fault: 288 characters, every value in column 27.
    assert len(QEMU_BLOCK) == 288, len(QEMU_BLOCK)
    for line in QEMU_BLOCK.decode().split("\r\n")[:-1]:
        assert line.lstrip("\n")[26] in "0123456789", line
    assert report_block(165, 7, 0, 0, 0, 0, 18, 329).startswith(
        b" Temperature_1            1.65  V \r\n Temperature_2            0.07  V \r\n")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image", choices=sorted(EXPECTED))
    parser.add_argument("elf", type=pathlib.Path)
    parser.add_argument("--qemu", default="qemu-system-arm")
    parser.add_argument("--addr2line", default="arm-none-eabi-addr2line")
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--workdir", type=pathlib.Path, required=True)
    args = parser.parse_args()
    self_check()
    expected = EXPECTED[args.image]
    outcome = qemu_boot.boot(args.qemu, args.elf, expected, args.timeout, args.workdir,
                             args.addr2line)
    qemu_boot.report(args.image, outcome, expected)
    print("command: " + " ".join(qemu_boot.qemu_command(
        args.qemu, args.elf, args.workdir / "qemu.log", args.workdir / "serial.out",
        pathlib.Path("monitor.sock"))))
    return 0 if outcome.passed else 1


if __name__ == "__main__":
    sys.exit(main())
