#!/usr/bin/env python3
"""The frames an export test has the host render, composited over black as the
exporter composites them, as full-range RGB24 top row first (the host's frames lie bottom
row first in memory): what a decode of the movie must show.

usage: alpha_reference.py WIDTH HEIGHT RANGE OUT FRAME...

writes the frames numbered FRAME..., one after the other.

Frame n (the host's frame number): memory row y is one colour,
B = (y + 7n) % 256, G = (2y + 50 + 11n) % 256, R = (255 - y % 256 + 5n) % 256,
each value v taken to video levels, 16 + v * 219 // 255, for matrix range 1;
the alpha ramps across the row, a = x * 255 // (WIDTH - 1).
"""
import sys


def trunc_div(a, b):
    q = abs(a) // b
    return q if a >= 0 else -q


def over_black(c, a, matrix_range):
    if a == 255:
        return c
    if matrix_range == 0:
        return (trunc_div(c * 2 * a, 255) + 1) // 2
    return (trunc_div((c * 2 - 32) * a, 255) + 33) // 2


def shown(c, matrix_range):
    """A composited value as a decode to full-range RGB shows it: range 1
    frames hold video-level RGB (16 black, 235 white)."""
    if matrix_range == 0:
        return c
    return min(255, max(0, round((c - 16) * 255 / 219)))


def main():
    width, height, matrix_range = (int(v) for v in sys.argv[1:4])
    numbers = [int(v) for v in sys.argv[5:]]
    alphas = [x * 255 // (width - 1) for x in range(width)]

    def level(v):
        return v if matrix_range == 0 else 16 + v * 219 // 255

    # One composited row of each colour value, built once.
    table = [bytes(shown(over_black(c, a, matrix_range), matrix_range) for a in alphas) for c in range(256)]
    with open(sys.argv[4], "wb") as out:
        row = bytearray(width * 3)
        for n in numbers:
            for top in range(height):
                y = height - 1 - top
                b = level((y + 7 * n) % 256)
                g = level((2 * y + 50 + 11 * n) % 256)
                r = level((255 - y % 256 + 5 * n) % 256)
                row[0::3] = table[r]
                row[1::3] = table[g]
                row[2::3] = table[b]
                out.write(row)


if __name__ == "__main__":
    main()
