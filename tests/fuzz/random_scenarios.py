#!/usr/bin/env python3
"""Writes COUNT random scenarios (default 600) into DIR, built from the seed
corpus's steps: where libFuzzer mutates bytes, these are whole operator
sessions (cells in and out, the charge screens opened and left, keys mashed,
inputs held, pulsed and made noisy, hours of waiting). Replaying them on the
gcc sanitizer build checks the same invariants with another compiler.
Usage: random_scenarios.py DIR [COUNT] [SEED]"""
import os
import random
import sys

from seeds import (CHARGE_MENU, CRYSTAL_FAILS, DISCHARGE, FAST_CHARGE, NEAR_WRAP, STANDARD, goto, header,
                   hold, insert, noise, noise_all, press, pulse, release, remove, tap, unhold, wait)


def step(r):
    kind = r.randrange(10)
    if kind == 0:
        return insert(r.randrange(2), r.randrange(256), r.randrange(256), r.randrange(256), r.randrange(256))
    if kind == 1:
        return remove(r.randrange(2))
    if kind == 2:
        return goto(CHARGE_MENU, r.choice([STANDARD, STANDARD, DISCHARGE, r.randrange(5)]))
    if kind == 3:
        return goto(r.randrange(6), r.randrange(6))
    if kind == 4:
        return tap(r.randrange(6), r.randrange(1, 8))
    if kind == 5:
        return press(r.randrange(6)) + wait(r.randrange(5), r.randrange(1, 20)) + release()
    if kind == 6:
        return hold(r.randrange(8), r.randrange(256)) if r.random() < 0.6 else unhold(r.randrange(8))
    if kind == 7:
        return pulse(r.randrange(8), r.randrange(256), r.randrange(256))
    if kind == 8:
        sigma, spike, dropout = r.randrange(60), r.randrange(40), r.randrange(40)
        return noise_all(sigma, spike, dropout) if r.random() < 0.3 else noise(r.randrange(8), sigma, spike, dropout)
    return wait(r.randrange(8), r.randrange(1, 40))


def scenario(r):
    options = 0
    for flag, p in ((CRYSTAL_FAILS, 0.05), (NEAR_WRAP, 0.2), (FAST_CHARGE, 0.3)):
        if r.random() < p:
            options |= flag
    data = header(r.randrange(256), options)
    for _ in range(r.randrange(4, 40)):
        data += step(r)
    return bytes(data)


if __name__ == '__main__':
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 600
    r = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    os.makedirs(out, exist_ok=True)
    for k in range(count):
        with open(os.path.join(out, f'random-{k:04d}'), 'wb') as f:
            f.write(scenario(r))
    print(f'{count} scenarios in {out}')
