#!/usr/bin/env python3
"""The Cineon log-to-linear table, written on its own from the formula.

Usage: cineon_lut.py REF_BLACK REF_WHITE FILM_GAMMA DISP_GAMMA SOFT_CLIP LOW HIGH
Prints the 1024 entries, one a line.
"""
import math
import sys


def table(rb, rw, fg, dg, sc, low, high):
    rng = high - low
    b = max(rw - sc, 0)
    k = min(b + 5 * sc, 1023)
    g = dg / 1.7
    offset = 10 ** ((rb - rw) * 0.002 / fg * g)
    gain = rng / (1 - offset)
    out = [rng] * 1024
    for i in range(0, max(rb, 0)):
        out[i] = 0

    def store(i, v):
        v = min(v, rng)
        out[i] = int(math.floor(v + 0.5))

    i = rb
    while i < b:
        store(i, gain * 10 ** ((i - rw) * 0.002 / fg * g) - (gain - rng))
        i += 1
    ko = gain * 10 ** ((b - rw) * 0.002 / fg * g) - (gain - rng)
    p = sc / 100.0
    kg = (rng - ko) / (5 * sc) ** p
    i = b
    while i < k:
        store(i, ko + kg * (i - b) ** p)
        i += 1
    return [v + low for v in out]


if __name__ == "__main__":
    a = sys.argv[1:]
    values = table(int(a[0]), int(a[1]), float(a[2]), float(a[3]), int(a[4]), int(a[5]), int(a[6]))
    print("\n".join(str(v) for v in values))
