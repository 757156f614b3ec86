#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus (tests/fuzz/corpus/): one small scenario per
file, in the byte format of scenario.h, covering each screen, each kind of cell
and each analogue fault once, so that a short run starts from every corner of
the charger instead of searching for the way into the menus."""
import os

ESC, ENTER, RIGHT, LEFT, DOWN, UP = range(6)
TEMP0, TEMP1, CUR0, CUR1, VOLT0, VOLT1, CHIPTEMP, VREF = range(8)
MS1, MS5, MS45, MS500, S5, S30, MIN2, MIN10 = range(8)
CRYSTAL_FAILS, NEAR_WRAP, FAST_CHARGE = 0x11, 0x22, 0x44


def header(seed=0, options=0): return [seed, options]
def tap(key, n=5): return [key << 4, n]
def press(key): return [0x01 | key << 4]
def release(): return [0x02]
def wait(unit, n): return [0x03 | unit << 4, n]
def insert(bay, capacity=75, charge=0, resistance=60, kind=0x40): return [0x04 | bay << 4, capacity, charge, resistance, kind]
def remove(bay): return [0x05 | bay << 4]
def hold(inp, v): return [0x06 | inp << 4, v]
def unhold(inp): return [0x07 | inp << 4]
def noise(inp, sigma, spike=0, dropout=0): return [0x08 | inp << 4, sigma, spike, dropout]
def noise_all(sigma, spike=0, dropout=0): return noise(8, sigma, spike, dropout)
def pulse(inp, v, ms): return [0x09 | inp << 4, v, ms]
def goto(entry, row=0): return [0x0A, entry, row]
def volts(v): return round(v / 3.3 * 255)

STANDARD, FAST, RESISTANCE, DISCHARGE, REPAIR = range(5)
CHARGE_MENU = 1

seeds = {
    'charge-bay0': header() + insert(0, 40, 0, 60, 0) + goto(CHARGE_MENU, STANDARD) + wait(S5, 200) + remove(0)
        + wait(MS500, 20) + tap(ESC),
    'discharge-bay1-noise': header(7) + insert(1, 20, 100, 40, 0) + noise_all(30, 70) + goto(CHARGE_MENU, DISCHARGE)
        + wait(S5, 100),
    'charge-both-pulled-out': header() + insert(0, 10, 120) + insert(1, 10, 110) + goto(CHARGE_MENU, STANDARD)
        + wait(S30, 6) + remove(0) + wait(S5, 6) + remove(1) + wait(S30, 2) + tap(ESC),
    'discharge-pulled-out': header() + insert(0, 30, 64) + insert(1, 30, 64) + goto(CHARGE_MENU, DISCHARGE)
        + wait(S30, 4) + remove(0) + wait(S5, 4) + insert(0, 30, 64) + wait(S30, 2) + tap(ESC),
    'resistance-screen': header() + insert(0, 75, 60, 40) + insert(1, 75, 60, 200) + goto(CHARGE_MENU, RESISTANCE)
        + wait(S5, 3) + remove(1) + wait(S5, 2) + tap(ESC),
    'shorted-cell': header() + insert(0, 75, 0, 0, 0x42) + goto(CHARGE_MENU, STANDARD) + wait(MIN2, 5),
    'open-current-sense': header() + hold(CUR0, volts(1.698)) + insert(0, 5, 110) + goto(CHARGE_MENU, STANDARD)
        + wait(S30, 10) + goto(CHARGE_MENU, DISCHARGE) + wait(S30, 4),
    'saturated-voltage': header() + hold(VOLT0, 255) + hold(VOLT1, 255) + insert(0) + insert(1)
        + goto(CHARGE_MENU, STANDARD) + wait(S5, 12) + goto(CHARGE_MENU, DISCHARGE) + wait(S5, 12)
        + unhold(VOLT0) + wait(S5, 6),
    'crystal-fails': header(0, CRYSTAL_FAILS) + insert(0, 10, 100) + goto(CHARGE_MENU, STANDARD) + wait(S30, 4)
        + tap(ESC, 60),
    'pid-editor': header() + goto(2) + tap(ENTER) + tap(UP) + tap(LEFT) + tap(UP) + press(UP) + wait(MS500, 6)
        + release() + tap(RIGHT) + tap(DOWN) + tap(ENTER) + tap(ESC) + tap(DOWN) + tap(DOWN),
    'status-screens': header() + hold(CHIPTEMP, 0) + goto(0, 4) + wait(MS500, 4) + hold(CHIPTEMP, 255)
        + wait(MS500, 4) + goto(0, 1) + hold(CUR1, 0) + wait(MS500, 4) + goto(0, 2) + goto(0, 3) + hold(VREF, 255)
        + wait(MS500, 4),
    'calibration-spikes': header(3) + noise_all(10, 3, 5) + goto(4, 1) + wait(MS500, 6) + goto(4, 0)
        + wait(MS500, 4),
    'swap-cells': header(5) + noise(VOLT0, 0, 0, 20) + goto(CHARGE_MENU, STANDARD) + insert(0) + wait(S5, 4)
        + insert(0, 200, 200, 150, 0x01) + wait(S5, 4) + remove(0) + wait(S5, 2) + insert(1, 0, 50, 250, 0x03)
        + wait(S5, 4) + insert(0, 100, 0, 80, 0x0C) + wait(S30, 2),
    'key-mash': header() + tap(ENTER, 2) + tap(DOWN, 3) + tap(RIGHT, 1) + tap(ENTER, 4) + tap(UP, 9) + tap(LEFT, 2)
        + tap(ENTER, 3) + tap(ENTER, 2) + tap(DOWN, 2) + tap(ESC, 1) + press(DOWN) + press(ESC) + wait(S5, 1)
        + release() + tap(ENTER, 40),
    'voltage-pulses': header() + insert(0, 75, 80) + insert(1, 75, 80) + goto(CHARGE_MENU, STANDARD)
        + wait(S5, 3) + pulse(VOLT0, 255, 20) + wait(MS500, 3) + pulse(VOLT1, 0, 200) + wait(MS500, 3)
        + pulse(CUR0, 0, 100) + pulse(CUR1, 255, 100) + wait(S5, 2),
    'fast-charge-across-wrap': header(0, NEAR_WRAP | FAST_CHARGE) + insert(1, 40, 19, 60, 0)
        + goto(CHARGE_MENU, STANDARD) + wait(MIN2, 5) + insert(1, 5, 150, 60, 0) + wait(MIN2, 2),
    'refused-cell': header() + insert(0, 75, 60, 200) + insert(1, 75, 60, 180, 0x0C) + goto(CHARGE_MENU, STANDARD)
        + wait(S5, 3) + remove(0) + remove(1) + wait(S5, 1) + tap(ESC),
    'main-menu-scroll': header() + tap(ENTER) + tap(DOWN, 3) + tap(DOWN, 3) + tap(RIGHT, 3) + tap(RIGHT, 3)
        + tap(DOWN, 3) + tap(DOWN, 3) + tap(UP, 3) + tap(LEFT, 3) + tap(UP, 3) + tap(ENTER) + tap(ESC)
        + tap(LEFT) + tap(ESC) + tap(ESC),
    'discharge-to-end': header() + insert(0, 0, 20) + insert(1, 0, 10) + goto(CHARGE_MENU, DISCHARGE)
        + wait(S30, 10) + remove(0) + remove(1) + wait(S5, 2) + tap(ESC),
    'current-lost-mid-charge': header() + insert(0, 75, 40) + insert(1, 75, 40) + goto(CHARGE_MENU, STANDARD)
        + wait(S30, 2) + hold(CUR0, volts(1.698)) + hold(CUR1, volts(1.785)) + wait(S30, 3) + unhold(CUR0)
        + unhold(CUR1) + remove(0) + remove(1) + wait(S5, 2) + tap(ESC),
    'current-lost-mid-discharge': header() + insert(0, 75, 60) + insert(1, 75, 60) + goto(CHARGE_MENU, DISCHARGE)
        + wait(S30, 2) + hold(CUR0, 255) + hold(CUR1, volts(1.671)) + wait(S30, 2) + unhold(CUR0) + unhold(CUR1)
        + wait(S5, 2) + remove(0) + wait(S5, 2) + tap(ESC),
    'not-finished-screens': header() + insert(0) + goto(CHARGE_MENU, FAST) + wait(MS500, 2)
        + goto(CHARGE_MENU, REPAIR) + wait(MS500, 2) + goto(3) + goto(5),
}

if __name__ == '__main__':
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')
    os.makedirs(here, exist_ok=True)
    for name, data in seeds.items():
        assert all(0 <= b < 256 for b in data), name
        with open(os.path.join(here, name), 'wb') as f:
            f.write(bytes(data))
    print(f'{len(seeds)} seeds in {here}')
