#!/usr/bin/env python3
"""Placing a rendered image into an output frame, written from its rules.

usage: placement_reference.py IMAGE W H w h BORDER PLACEMENT OFFX OFFY SIZEMODE OUT
       placement_reference.py --cases FILE   (one line of those arguments per case)
IMAGE holds w x h pixels of 4 bytes; OUT gets the W x H frame.
"""
import struct
import sys
from fractions import Fraction


def main():
    if sys.argv[1:2] == ['--cases']:
        with open(sys.argv[2]) as f:
            for line in f:
                if line.strip():
                    place(line.split())
    else:
        place(sys.argv[1:])


def place(a):
    image = open(a[0], 'rb').read()
    W, H, w, h, border, placement, ox, oy, size_mode = (int(v) for v in a[1:10])
    out_path = a[10]
    frame = [None] * (W * H)
    colour = struct.pack('<I', border)

    def px(x, y):
        i = (y * w + x) * 4
        return image[i:i + 4]

    if w <= 0 or h <= 0:
        frame = [colour] * (W * H)
    elif size_mode == 1:
        s = max(Fraction(h, H), Fraction(w, W))
        sw, sh = int(w / s), int(h / s)
        x0, y0 = (W - sw) // 2, (H - sh) // 2
        x1, y1 = x0 + sw, y0 + sh
        step = int(65536 / s)
        q = (1 << 32) // step
        for y in range(max(y0, 0), min(y1, H - 1) + 1):
            sy = ((y - y0) * q) >> 16
            if sy >= h:
                break
            for x in range(max(x0, 0), min(x1, W - 1) + 1):
                sx = ((x - x0) * q) >> 16
                if sx >= w:
                    break
                frame[y * W + x] = px(sx, sy)
        if x0 > 0:
            for y in range(H):
                for x in list(range(0, x0)) + list(range(x1, W)):
                    frame[y * W + x] = colour
        if y0 > 0:
            for y in list(range(0, y0)) + list(range(y1, H)):
                for x in range(W):
                    frame[y * W + x] = colour
    else:
        hz, vt = placement & 3, placement & 12
        x = ox if hz == 1 else (W - w - ox if hz == 2 else (W - w) >> 1)
        y = oy if vt == 4 else (H - h - oy if vt == 8 else (H - h) >> 1)
        xr = W - 1 if w + x > W else w + x - 1
        yb = H - 1 if h + y > H else h + y - 1

        def fill(x0, x1, y0, y1):
            for yy in range(max(y0, 0), min(y1, H - 1) + 1):
                for xx in range(max(x0, 0), min(x1, W - 1) + 1):
                    frame[yy * W + xx] = colour

        if y > 0:
            fill(0, W - 1, 0, y - 1)
        if x > 0:
            fill(0, x - 1, max(y, 0), yb)
        if xr < W - 1:
            fill(xr + 1, W - 1, max(y, 0), yb)
        if yb < H - 1:
            fill(0, W - 1, yb + 1, H - 1)
        left, top = max(x, 0), max(y, 0)
        for r in range(top, yb + 1):
            for c in range(left, xr + 1):
                frame[r * W + c] = px(max(-x, 0) + c - left, max(-y, 0) + r - top)
    with open(out_path, 'wb') as f:
        f.write(b''.join(p if p is not None else b'\x00\x00\x00\x00' for p in frame))


if __name__ == '__main__':
    main()
