#!/usr/bin/env python3
"""Reads a clip-description (.arv) file on its own and checks its record.

Usage: check_arv.py FILE [key=value ...]

Every line must be "name value" ended by CR LF; the names must be the 28
keys of a full record in their order; each key=value given must match.
Prints OK, or what is wrong, and exits 0 or 1.
"""
import sys

KEYS = ["Version", "name", "video", "audio", "reel", "comment", "tc_mode", "video_mode",
        "scaling", "flip", "interleaved", "memory_format", "file_format", "frame_width",
        "frame_height", "start_frame_index", "in_point", "out_point", "export_in",
        "export_out", "pair12", "pair34", "pair56", "pair78", "pair910", "pair1112",
        "pair1314", "pair1516"]


def main():
    data = open(sys.argv[1], "rb").read()
    problems = []
    if not data.endswith(b"\r\n"):
        problems.append("the last line does not end with CR LF")
    lines = data.split(b"\r\n")[:-1]
    names, values = [], {}
    for raw in lines:
        if b"\n" in raw or b"\r" in raw:
            problems.append("a line break that is not CR LF: %r" % raw)
        text = raw.decode("latin-1")
        name, _, value = text.partition(" ")
        names.append(name)
        values[name] = value
    if names != KEYS:
        problems.append("keys %s" % names)
    for pair in sys.argv[2:]:
        key, _, want = pair.partition("=")
        if values.get(key) != want:
            problems.append("%s is %r, not %r" % (key, values.get(key), want))
    if problems:
        print("\n".join(problems))
        return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
