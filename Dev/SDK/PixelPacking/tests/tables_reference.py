#!/usr/bin/env python3
"""Independent double-precision evaluation of Pixpack's colour tables.

Usage: tables_reference.py DUMP
DUMP holds one table per line: a name followed by its entries. Every entry must
equal trunc(x + 0.5) of the table's formula exactly; mismatches are listed and
the exit status is 1.
"""
import math
import struct
import sys


def f32(v):
    """The value of v as a single-precision number."""
    return struct.unpack("<f", struct.pack("<f", v))[0]


def entry(x):
    return math.trunc(x + 0.5)


def expected():
    t = {}
    studio = [f32(1.5960267), f32(-0.39160717), f32(-0.8128125), f32(2.0172322)]
    y601 = f32(1.1643835)
    names = ["crR", "cbG", "crG", "cbB"]
    sets = {
        "sdStudio": (lambda k: (k - 64) * y601 * 16.0, studio, 16.0),
        "sdScaled": (lambda k: k * 16.0, [21.93168, -5.3848, -11.17184, 27.71872], 1.0),
        "hdStudio": (lambda k: (k - 64) * 1.16437 * 16.0, [1.7903, -0.21301, -0.53259, 2.11261], 16.0),
        "hdScaled": (lambda k: k * 16.0, [1.53979, -0.1828, -0.45746, 1.81439], 16.0),
    }
    for name, (yf, factors, scale) in sets.items():
        t["dec10.%s.y" % name] = [entry(float(yf(k))) for k in range(1024)]
        for n, f in zip(names, factors):
            t["dec10.%s.%s" % (name, n)] = [entry(float(k - 512) * f * scale) for k in range(1024)]
    t["dec8.y"] = [entry(float(k - 16) * y601 * 8.0) for k in range(256)]
    for n, f in zip(names, studio):
        t["dec8.%s" % n] = [entry(float(k - 128) * f * 8.0) for k in range(256)]
    bt601 = [0.25678823, 0.50412943, 0.09790588, -0.14845490, -0.29076079,
             0.43921569, 0.43921569, -0.36806275, -0.07115294]
    for scale, name in ((128.0, "x128"), (8.0, "x8")):
        for i, c in enumerate(bt601):
            t["%s.%d" % (name, i)] = [entry(c * scale * float(k)) for k in range(256)]
    return t


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    got = {}
    with open(sys.argv[1]) as fh:
        for line in fh:
            parts = line.split()
            if parts:
                got[parts[0]] = [int(v) for v in parts[1:]]
    want = expected()
    bad = 0
    for name, values in want.items():
        if name not in got:
            print("missing table %s" % name)
            bad += 1
            continue
        if len(got[name]) != len(values):
            print("%s: %d entries, expected %d" % (name, len(got[name]), len(values)))
            bad += 1
            continue
        for k, (g, w) in enumerate(zip(got[name], values)):
            if g != w:
                print("%s[%d] = %d, expected %d" % (name, k, g, w))
                bad += 1
    print("tables_reference: %d tables, %d mismatches" % (len(want), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
