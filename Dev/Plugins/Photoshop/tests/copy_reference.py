#!/usr/bin/env python3
"""Reference of the export module's copy rules: the frame it puts on air.

    copy_reference.py IMAGE WIDTH HEIGHT PLANES FRAME_W FRAME_H MAX_DATA ABORT_ROW OUT

IMAGE holds the image's planes interleaved, a byte a sample, rows top to
bottom. MAX_DATA is what the host offered at prepare (the module asks for
at most 524288). ABORT_ROW: the host's cancel answers true once the rows
asked for reach past that row (-1: never). OUT gets the frame (FRAME_W x
FRAME_H pixels of 4 bytes) and the script prints the result code.
"""
import sys


def main():
    image_path, out_path = sys.argv[1], sys.argv[9]
    width, height, planes, fw, fh, max_data, abort_row = map(int, sys.argv[2:9])
    image = open(image_path, "rb").read()
    frame = bytearray(fw * fh * 4)
    result = 0
    max_data = min(max_data, 524288)
    rows = max(1, max_data // width // planes)
    n = min(width, fw)
    written = 0
    top = 0
    done = False
    while top < height and written < fh and not done:
        bottom = min(top + rows, height)
        cancelled = abort_row >= 0 and bottom > abort_row
        if cancelled:
            result = -128
            break
        for y in range(top, bottom):
            if written >= fh:
                break
            if planes in (3, 4):
                src = image[y * width * planes:(y * width + n) * planes]
                row = bytearray(n * 4)
                row[0::4] = src[3::4] if planes == 4 else b"\xff" * n
                row[1::4] = src[0::planes]
                row[2::4] = src[1::planes]
                row[3::4] = src[2::planes]
                frame[written * fw * 4:written * fw * 4 + n * 4] = row
            written += 1
        top = bottom
    open(out_path, "wb").write(frame)
    print(result)


if __name__ == "__main__":
    main()
