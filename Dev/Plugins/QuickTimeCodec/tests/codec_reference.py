#!/usr/bin/env python3
"""Reference of the codec's row formats, written from their definition.

    codec_reference.py OP WIDTH KIND LINES IN OUT

OP: dv10-decode, dv10-encode, v210-decode, v210-encode, tables.
KIND: argb (32-bit A, R, G, B) or b64a (16-bit little-endian A, R, G, B).
IN holds LINES input lines one after the other (compressed lines of the
format's row bytes, or pixel lines of the encoder's source pixels); OUT gets
the output lines one after the other. `tables` writes the colour tables as
little-endian 16-bit values (601 Y, CrR, CbG, CrG, CbB; 709 the same; the
nine encoding tables) and ignores the other arguments.

Rows hold exactly their row bytes: decoders read nothing past them and
write width + padding pixels, samples the row does not hold repeating the
last of their kind (black when the row holds none); encoders complete a
last partial group with the line's last pixel and keep only its bytes that
fit the row.
"""
import math
import struct
import sys


def single(bits):
    return struct.unpack(">f", bits.to_bytes(4, "big"))[0]


def entry(x):
    return int(x + 0.5)  # truncated toward zero


def decode_table(cy, crr, cbg, crg, cbb):
    return (
        [entry((i - 64) * cy * 16) for i in range(1024)],
        [entry((i - 512) * crr * 16) for i in range(1024)],
        [entry((i - 512) * cbg * 16) for i in range(1024)],
        [entry((i - 512) * crg * 16) for i in range(1024)],
        [entry((i - 512) * cbb * 16) for i in range(1024)],
    )


T601 = decode_table(single(0x3F950A85), single(0x3FCC4A9A), single(0xBEC880BC),
                    single(0xBF50147B), single(0x40011A55))
T709 = decode_table(1.16437, 1.7903, -0.21301, -0.53259, 2.11261)

W601 = (0.25678823351018565, 0.5041294273516712, 0.09790588336341521,
        -0.14845490297593322, -0.290760786921604, 0.43921568989753723,
        0.43921568989753723, -0.36806274792470184, -0.07115294197283539)
W709 = (0.1825, 0.61438, 0.06195, -0.10059, -0.33862, 0.43921, 0.43921, -0.39899, -0.04022)
ENC = [[entry(i * c * 128) for i in range(256)] for c in W601]  # YR YG YB CbR CbG CbB CrR CrG CrB


def clamp8(v):
    return max(0, min(255, v))


def rgb(t, y, cb, cr):
    ty, tcrr, tcbg, tcrg, tcbb = t
    l = ty[y] + 32
    return (clamp8((tcrr[cr] + l) >> 6), clamp8((tcbg[cb] + tcrg[cr] + l) >> 6), clamp8((tcbb[cb] + l) >> 6))


def put(out, kind, r, g, b):
    if kind == "b64a":
        out += struct.pack("<4H", 0xFFFF, r * 257, g * 257, b * 257)
    else:
        out += bytes((255, r, g, b))


def dv10_row_bytes(w):
    return ((w + 1) >> 1) * 5


def v210_row_bytes(w):
    return 3456 if w == 1280 else (w * 8) // 3


def v210_padding(w):
    return (48 - w % 48) % 48


class Repeater:
    """Samples in stream order; past the row, the last of each kind."""

    def __init__(self):
        self.last = {"Y": 64, "Cb": 512, "Cr": 512}

    def take(self, kind, value):
        if value is None:
            return self.last[kind]
        self.last[kind] = value
        return value


def dv10_decode(row, w, kind):
    nbytes = dv10_row_bytes(w)
    groups = -(-w // 8)
    rep = Repeater()
    Y, Cb, Cr = [], [], []
    names = ["Y", "Cb", "Y", "Cr"]
    for g in range(groups):
        base = 20 * g
        for i in range(16):
            pair, pos = divmod(i, 4)
            hi_at, lo_at = base + 4 + i, base + pair
            value = None
            if hi_at < nbytes:
                value = (row[hi_at] << 2) | ((row[lo_at] >> (2 * pos)) & 3)
            v = rep.take(names[pos], value)
            {"Y": Y, "Cb": Cb, "Cr": Cr}[names[pos]].append(v)
    Cb.append(512)
    Cr.append(512)
    out = bytearray()
    for p in range(w):
        k = p // 2
        if p % 2 == 0:
            cb, cr = Cb[k], Cr[k]
        else:
            cb, cr = (Cb[k] + Cb[k + 1]) >> 1, (Cr[k] + Cr[k + 1]) >> 1
        put(out, kind, *rgb(T601, Y[p], cb, cr))
    return bytes(out)


def v210_decode(row, w, kind):
    nbytes = v210_row_bytes(w)
    total = w + v210_padding(w)
    t = T601 if w <= 720 else T709
    words = [struct.unpack_from("<I", row, 4 * j)[0] for j in range(nbytes // 4)]
    stream = []
    for word in words:
        stream += [word & 0x3FF, (word >> 10) & 0x3FF, (word >> 20) & 0x3FF]
    order = ["Cb", "Y", "Cr", "Y", "Cb", "Y", "Cr", "Y", "Cb", "Y", "Cr", "Y"]
    rep = Repeater()
    S = {"Y": [], "Cb": [], "Cr": []}
    for s in range(2 * total):
        name = order[s % 12]
        S[name].append(rep.take(name, stream[s] if s < len(stream) else None))
    Y, Cb, Cr = S["Y"], S["Cb"], S["Cr"]
    out = bytearray()
    for block in range(total // 24):
        next_read = nbytes - 64 * (block + 1) > 4
        for k in range(12 * block, 12 * block + 12):
            n = k + 1 if (k < 12 * block + 11 or next_read) else k
            put(out, kind, *rgb(t, Y[2 * k], Cb[k], Cr[k]))
            put(out, kind, *rgb(t, Y[2 * k + 1], (Cb[k] + Cb[n] + 1) >> 1, (Cr[k] + Cr[n] + 1) >> 1))
    return bytes(out)


def pixels(line, kind, count, sixteen):
    """R, G, B of each source pixel: 8-bit, or 16-bit for the V210 'b64a' sums."""
    px = []
    for i in range(count):
        if kind == "b64a":
            a, r, g, b = struct.unpack_from("<4H", line, 8 * i)
            px.append((r, g, b) if sixteen else (r >> 8, g >> 8, b >> 8))
        else:
            px.append(tuple(line[4 * i + 1:4 * i + 4]))
    return px


def filt(cur, prev, nxt):
    return tuple((c + ((n + p) >> 1)) >> 1 for c, p, n in zip(cur, prev, nxt))


def dv10_encode(line, w, kind):
    src = pixels(line, kind, w, False)
    groups = -(-w // 8)
    nbytes = dv10_row_bytes(w)
    px = lambda i: src[min(i, w - 1)]
    yr, yg, yb, cbr, cbg, cbb, crr, crg, crb = ENC

    def luma(c):
        return ((yr[c[0]] + yg[c[1]] + yb[c[2]] + 16) >> 5) + 64

    out = bytearray()
    carried = px(0)
    for g in range(groups):
        b = 8 * g
        last = b + 8 if (kind == "b64a" and g < groups - 1) else b + 7
        plan = [(carried, px(b + 2)), (px(b + 2), px(b + 4)), (px(b + 4), px(b + 6)), (px(b + 6), px(last))]
        hi, lo = [0] * 16, [0] * 4
        for k, (prev, nxt) in enumerate(plan):
            f = filt(px(b + 2 * k), prev, nxt)
            y0, y1 = luma(px(b + 2 * k)), luma(px(b + 2 * k + 1))
            cb = ((cbr[f[0]] + cbg[f[1]] + cbb[f[2]] + 16) >> 5) + 512
            cr = ((crr[f[0]] + crg[f[1]] + crb[f[2]] + 16) >> 5) + 512
            hi[4 * k:4 * k + 4] = [y0 >> 2, cb >> 2, y1 >> 2, cr >> 2]
            lo[3 - k] = (y0 & 3) | (cb & 3) << 2 | (y1 & 3) << 4 | (cr & 3) << 6
        carried = px(last)
        out += bytes(lo + hi)
    return bytes(out[:nbytes])


def v210_encode(line, w, kind):
    count = 1296 if w == 1280 else w
    wide = kind == "b64a"
    src = pixels(line, kind, count, True)
    cyr, cyg, cyb, ccbr, ccbg, ccbb, ccrr, ccrg, ccrb = W601 if count <= 720 else W709
    nbytes = v210_row_bytes(w)
    groups = -(-nbytes // 16)
    px = lambda i: src[min(i, count - 1)]
    inv257 = 1.0 / 257

    def luma(c):
        r, g, b = c
        if wide:
            return int((cyr * r + cyb * b + cyg * g) * 4 * inv257 + 64.5) & 0x3FF
        return int(4 * (cyb * b + cyg * g + cyr * r) + 64.5) & 0x3FF

    def chroma(f):
        r, g, b = f
        sb = ccbb * b + ccbr * r + ccbg * g
        sr = ccrg * g + ccrb * b + ccrr * r
        if wide:
            return int(sb * 4 * inv257 + 512.5) & 0x3FF, int(sr * 4 * inv257 + 512.5) & 0x3FF
        return int(4 * sb + 512.5) & 0x3FF, int(4 * sr + 512.5) & 0x3FF

    out = bytearray()
    carried = px(0)
    for g in range(groups):
        p = [px(6 * g + i) for i in range(6)]
        y = [luma(c) for c in p]
        c0 = chroma(filt(p[0], carried, p[2]))
        c1 = chroma(filt(p[2], p[2], p[4]))
        c2 = chroma(filt(p[4], p[4], p[5]))
        carried = p[5]
        out += struct.pack("<4I", c0[0] | y[0] << 10 | c0[1] << 20, y[1] | c1[0] << 10 | y[2] << 20,
                           c1[1] | y[3] << 10 | c2[0] << 20, y[4] | c2[1] << 10 | y[5] << 20)
    return bytes(out[:nbytes])


def main():
    op = sys.argv[1]
    if op == "tables":
        values = [v for t in (T601, T709) for col in t for v in col] + [v for col in ENC for v in col]
        with open(sys.argv[6], "wb") as f:
            f.write(struct.pack("<%dh" % len(values), *values))
        return
    w, kind, lines = int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    data = open(sys.argv[5], "rb").read()
    bpp = 8 if kind == "b64a" else 4
    if op == "dv10-decode":
        size, fn = dv10_row_bytes(w), dv10_decode
    elif op == "v210-decode":
        size, fn = v210_row_bytes(w), v210_decode
    elif op == "dv10-encode":
        size, fn = w * bpp, dv10_encode
    elif op == "v210-encode":
        size, fn = (1296 if w == 1280 else w) * bpp, v210_encode
    else:
        sys.exit("unknown operation " + op)
    if len(data) < size * lines:
        sys.exit("input too short")
    out = b"".join(fn(data[i * size:(i + 1) * size], w, kind) for i in range(lines))
    with open(sys.argv[6], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
