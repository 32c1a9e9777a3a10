#!/usr/bin/env python3
"""The external monitor's pixel conversions, written from their rules.

usage: convert_reference.py KIND WIDTH HEIGHT ROW_BYTES IN OUT
KIND: to8 (16-bit ARGB to 8-bit ARGB), to10 (16-bit ARGB to 10-bit RGB
words), swap (8-bit pixels byte-reversed), copy (8-bit rows packed).
The output is the packed frame, WIDTH x 4 bytes a row.
"""
import struct
import sys


def c8(v):
    return min(255, max(0, (v >> 7) - (v >> 15)))


def c10(v):
    return max(0, (v >> 5) - (v >> 15)) & 0x3FF


def main():
    kind, width, height, row_bytes, src, dst = sys.argv[1:7]
    width, height, row_bytes = int(width), int(height), int(row_bytes)
    data = open(src, 'rb').read()
    out = bytearray()
    for r in range(height):
        if kind in ('to8', 'to10'):
            row = data[r * row_bytes:r * row_bytes + width * 8]
            vals = struct.unpack('<%dH' % (width * 4), row)
            for x in range(width):
                a, red, g, b = vals[4 * x:4 * x + 4]
                if kind == 'to8':
                    out += bytes((c8(a), c8(red), c8(g), c8(b)))
                else:
                    out += struct.pack('<I', c10(red) << 22 | c10(g) << 12 | c10(b) << 2)
        else:
            start = r * (row_bytes & ~3)
            row = data[start:start + width * 4]
            if kind == 'swap':
                for x in range(width):
                    out += row[4 * x:4 * x + 4][::-1]
            else:
                out += row
    open(dst, 'wb').write(out)


if __name__ == '__main__':
    main()
