#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Draws the add-on's icon (256x256 PNG): a strip of three film frames, the middle
one lit, on a dark blue ground. Python standard library only.

With a knob position (0..1) it draws the client add-ons' icon: the same strip above a
seek bar whose knob sits at that position.

Usage: make_icon.py OUT.png [KNOB]   (committed copies: resources/icon.png here, and in
       script.module.velmorin.preview (KNOB 0.35) and script.velmorin.preview.demo (0.65))
"""
import struct
import sys
import zlib

SIZE = 256
GROUND_TOP, GROUND_BOTTOM = (18, 32, 58), (8, 14, 28)
STRIP, HOLE = (40, 44, 52), (8, 14, 28)
FRAME, LIT = (74, 86, 104), (250, 190, 70)


def inside(x, y, box):
    x0, y0, x1, y1 = box
    return x0 <= x < x1 and y0 <= y < y1


def seek_bar(x, y, knob):
    """The seek bar's colour at (x, y), or None off the bar."""
    centre_x, centre_y = 28 + int(knob * 200), 212
    if (x - centre_x) ** 2 + (y - centre_y) ** 2 <= 12 ** 2:
        return LIT
    if 28 <= x < 228 and 209 <= y < 215:
        return LIT if x < centre_x else FRAME
    return None


def pixel(x, y, knob=None):
    if knob is not None:
        bar = seek_bar(x, y, knob)
        if bar is not None:
            return bar
    strip = (16, 78, 240, 178)
    frames = [(28, 104, 88, 152), (98, 98, 158, 158), (168, 104, 228, 152)]
    if inside(x, y, frames[1]):
        # The lit frame: a soft vertical gradient.
        t = (y - frames[1][1]) / (frames[1][3] - frames[1][1])
        return tuple(int(c * (1.0 - 0.25 * t)) for c in LIT)
    if any(inside(x, y, f) for f in frames):
        return FRAME
    if inside(x, y, strip):
        # Sprocket holes along both edges.
        if (y < 94 or y >= 162) and (x - 22) % 20 < 10 and (y - 84) % 82 < 8:
            return HOLE
        return STRIP
    t = y / (SIZE - 1)
    return tuple(int(a + (b - a) * t) for a, b in zip(GROUND_TOP, GROUND_BOTTOM))


def png(width, height, rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: make_icon.py OUT.png [KNOB]")
    knob = float(sys.argv[2]) if len(sys.argv) == 3 else None
    rows = [[pixel(x, y, knob) for x in range(SIZE)] for y in range(SIZE)]
    with open(sys.argv[1], "wb") as out:
        out.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
