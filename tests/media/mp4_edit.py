#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Small in-place edits of the moov box of an MP4 file.

cover-first moves the user-data box (udta, holding the cover picture) to the front
of the moov box. FFmpeg's MP4 demuxer creates the cover-picture stream when it
meets the covr item, so with udta ahead of the first trak the cover becomes stream
0, ahead of the video track.

stsz-count gives the first sample size box (stsz) a constant sample size of 1 and
the sample count COUNT; the old table stays in the box as unread bytes. A reader
that trusts the count sizes its index by it.

Both keep the size of every box, so every chunk offset stays valid.

Usage: mp4_edit.py cover-first IN OUT      write IN with udta moved ahead of the tracks
       mp4_edit.py stsz-count IN OUT COUNT write IN with the stsz edit above
       mp4_edit.py order FILE              print the top-level box types in file order
Only the standard library is used.
"""

import struct
import sys


class Mp4Error(Exception):
    pass


def boxes(data, start, end):
    """Yields (offset, type, total size) for the boxes between start and end."""
    pos = start
    while pos < end:
        if pos + 8 > end:
            raise Mp4Error(f"truncated box header at {pos}")
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if size == 1:
            (size,) = struct.unpack(">Q", data[pos + 8:pos + 16])
        elif size == 0:
            size = end - pos
        if size < 8 or pos + size > end:
            raise Mp4Error(f"bad box size at {pos}")
        yield pos, kind.decode("latin-1"), size
        pos += size


def cover_first(data):
    moov = [b for b in boxes(data, 0, len(data)) if b[1] == "moov"]
    if len(moov) != 1:
        raise Mp4Error("expected exactly one moov box")
    moov_pos, _, moov_size = moov[0]
    header = 16 if struct.unpack(">I", data[moov_pos:moov_pos + 4])[0] == 1 else 8
    children = list(boxes(data, moov_pos + header, moov_pos + moov_size))
    udta = [c for c in children if c[1] == "udta"]
    if len(udta) != 1:
        raise Mp4Error("expected exactly one udta box in moov")
    if not any(c[1] == "trak" for c in children):
        raise Mp4Error("no trak box in moov")
    # New order: mvhd (and anything else before the first trak), udta, then the rest.
    first_trak = next(i for i, c in enumerate(children) if c[1] == "trak")
    rest = [c for c in children[first_trak:] if c[1] != "udta"]
    order = children[:first_trak] + udta + rest
    body = b"".join(data[p:p + s] for p, _, s in order)
    assert len(body) == moov_size - header
    start = moov_pos + header
    return data[:start] + body + data[start + len(body):]


# Boxes that hold other boxes on the way from moov to stsz.
CONTAINERS = {"moov", "trak", "mdia", "minf", "stbl"}


def find_box(data, start, end, kind):
    """Offset and size of the first box of this type, depth first through CONTAINERS."""
    for pos, found, size in boxes(data, start, end):
        if found == kind:
            return pos, size
        if found in CONTAINERS:
            inner = find_box(data, pos + 8, pos + size, kind)
            if inner:
                return inner
    return None


def stsz_count(data, count):
    found = find_box(data, 0, len(data), "stsz")
    if not found:
        raise Mp4Error("no stsz box")
    pos, size = found
    if size < 20:
        raise Mp4Error("stsz box too small")
    # Header (8), version and flags (4), sample size (4), sample count (4).
    return data[:pos + 12] + struct.pack(">II", 1, count) + data[pos + 20:]


def main(argv):
    if len(argv) == 5 and argv[1] == "stsz-count":
        try:
            with open(argv[2], "rb") as f:
                data = f.read()
            with open(argv[3], "wb") as f:
                f.write(stsz_count(data, int(argv[4])))
        except (Mp4Error, OSError, ValueError, struct.error) as error:
            print(f"mp4_edit.py: {error}", file=sys.stderr)
            return 1
        return 0
    if len(argv) == 3 and argv[1] == "order":
        with open(argv[2], "rb") as f:
            data = f.read()
        print(" ".join(kind for _, kind, _ in boxes(data, 0, len(data))))
        return 0
    if len(argv) != 4 or argv[1] != "cover-first":
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(argv[2], "rb") as f:
            data = f.read()
        edited = cover_first(data)
        with open(argv[3], "wb") as f:
            f.write(edited)
    except (Mp4Error, OSError) as error:
        print(f"mp4_edit.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
