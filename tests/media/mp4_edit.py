#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Small in-place edits of MP4 files that Debian's ffmpeg cannot write.

cover-first: moves the user-data box (udta, holding the cover picture) to the front of
the moov box. FFmpeg's MP4 demuxer creates the cover-picture stream when it meets the
covr item, so with udta ahead of the first trak the cover becomes stream 0, ahead of the
video track.

rotate: writes a display rotation into the track header (tkhd) matrix of every track
with a picture size, as phones store portrait video: DEG clockwise (90, 180 or 270), the
tkhd width and height swapped for a quarter turn.

stsd-late: moves the sample description (stsd) of every track behind its other sample
tables (stts, stsc, ...) and ahead of its sample size and chunk offset tables (stsz, stz2,
stco, co64), an order the format allows though it recommends stsd first.

stsz-count: gives the first sample size box (stsz) a constant sample size of 1 and the
sample count COUNT; the old table stays in the box as unread bytes. A reader that trusts
the count sizes its index by it.

All four keep the size of every box, so every chunk offset stays valid.

Usage: mp4_edit.py cover-first IN OUT      write IN with udta moved ahead of the tracks
       mp4_edit.py rotate DEG IN OUT       write IN shown turned DEG degrees clockwise
       mp4_edit.py stsz-count IN OUT COUNT write IN with the stsz edit above
       mp4_edit.py stsd-late IN OUT        write IN with every stsd moved as above
       mp4_edit.py order FILE              print the top-level box types in file order
       mp4_edit.py tables FILE             print the moov's offset and size, and per track
                                           its handler and the sizes of its sample tables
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


CONTAINERS = ("trak", "mdia", "minf", "stbl")


def tables(data):
    """Returns the moov's (offset, size) and, per track, (handler, {table: bytes})."""
    moov = [b for b in boxes(data, 0, len(data)) if b[1] == "moov"]
    if len(moov) != 1:
        raise Mp4Error("expected exactly one moov box")
    moov_pos, _, moov_size = moov[0]
    header = 16 if struct.unpack(">I", data[moov_pos:moov_pos + 4])[0] == 1 else 8
    tracks = []

    def walk(start, end, parent, track):
        for pos, kind, size in boxes(data, start, end):
            if kind == "hdlr":
                track[0] = data[pos + 16:pos + 20].decode("latin-1")
            elif kind in CONTAINERS:
                walk(pos + 8, pos + size, kind, track)
            elif parent == "stbl":
                track[1][kind] = track[1].get(kind, 0) + size

    for pos, kind, size in boxes(data, moov_pos + header, moov_pos + moov_size):
        if kind == "trak":
            track = ["?", {}]
            walk(pos + 8, pos + size, "trak", track)
            tracks.append(track)
    return (moov_pos, moov_size), tracks


# Fixed-point entries (16.16) of the tkhd matrix {a, b, c, d} for a clockwise turn,
# in the layout x' = a x + c y, y' = b x + d y.
TURNS = {
    90: (0, 1, -1, 0),
    180: (-1, 0, 0, -1),
    270: (0, -1, 1, 0),
}


def rotate(data, degrees):
    if degrees not in TURNS:
        raise Mp4Error(f"unsupported rotation {degrees}")
    a, b, c, d = TURNS[degrees]
    out = bytearray(data)
    moov = [x for x in boxes(data, 0, len(data)) if x[1] == "moov"]
    if len(moov) != 1:
        raise Mp4Error("expected exactly one moov box")
    moov_pos, _, moov_size = moov[0]
    edited = 0
    for trak_pos, kind, trak_size in boxes(data, moov_pos + 8, moov_pos + moov_size):
        if kind != "trak":
            continue
        for pos, inner, size in boxes(data, trak_pos + 8, trak_pos + trak_size):
            if inner != "tkhd":
                continue
            version = data[pos + 8]
            matrix = pos + 8 + 4 + (32 if version == 1 else 20) + 16
            if matrix + 36 + 8 > pos + size:
                raise Mp4Error("short tkhd box")
            width, height = struct.unpack(">II", data[matrix + 36:matrix + 44])
            if width == 0 or height == 0:
                continue  # not a picture track
            fixed = [a << 16, b << 16, 0, c << 16, d << 16, 0, 0, 0, 1 << 30]
            out[matrix:matrix + 36] = struct.pack(">9i", *fixed)
            if degrees != 180:
                out[matrix + 36:matrix + 44] = struct.pack(">II", height, width)
            edited += 1
    if edited == 0:
        raise Mp4Error("no picture track found")
    return bytes(out)


# Boxes that hold other boxes on the way from moov to stsz.
STSZ_PATH = {"moov", "trak", "mdia", "minf", "stbl"}


def find_box(data, start, end, kind):
    """Offset and size of the first box of this type, depth first through STSZ_PATH."""
    for pos, found, size in boxes(data, start, end):
        if found == kind:
            return pos, size
        if found in STSZ_PATH:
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


SIZES_AND_OFFSETS = ("stsz", "stz2", "stco", "co64")


def stsd_late(data):
    out = bytearray(data)
    moved = 0

    def walk(start, end):
        nonlocal moved
        for pos, kind, size in boxes(data, start, end):
            if kind in STSZ_PATH:
                walk(pos + 8, pos + size)
            if kind != "stbl":
                continue
            children = list(boxes(data, pos + 8, pos + size))
            stsd = [c for c in children if c[1] == "stsd"]
            if len(stsd) != 1:
                raise Mp4Error("expected exactly one stsd box in stbl")
            early = [c for c in children if c[1] not in SIZES_AND_OFFSETS and c[1] != "stsd"]
            late = [c for c in children if c[1] in SIZES_AND_OFFSETS]
            order = early + stsd + late
            body = b"".join(data[p:p + s] for p, _, s in order)
            out[pos + 8:pos + 8 + len(body)] = body
            moved += 1

    walk(0, len(data))
    if moved == 0:
        raise Mp4Error("no stbl box")
    return bytes(out)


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
    if len(argv) == 3 and argv[1] == "tables":
        with open(argv[2], "rb") as f:
            data = f.read()
        (pos, size), tracks = tables(data)
        print(f"moov at {pos}, {size} bytes")
        for handler, sizes in tracks:
            listed = " ".join(f"{k} {v}" for k, v in sizes.items())
            print(f"{handler} {sum(sizes.values())}: {listed}")
        return 0
    if len(argv) == 3 and argv[1] == "order":
        with open(argv[2], "rb") as f:
            data = f.read()
        print(" ".join(kind for _, kind, _ in boxes(data, 0, len(data))))
        return 0
    if len(argv) == 4 and argv[1] == "stsd-late":
        try:
            with open(argv[2], "rb") as f:
                data = f.read()
            with open(argv[3], "wb") as f:
                f.write(stsd_late(data))
        except (Mp4Error, OSError) as error:
            print(f"mp4_edit.py: {error}", file=sys.stderr)
            return 1
        return 0
    rotating = len(argv) == 5 and argv[1] == "rotate"
    if not rotating and (len(argv) != 4 or argv[1] != "cover-first"):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(argv[-2], "rb") as f:
            data = f.read()
        edited = rotate(data, int(argv[2])) if rotating else cover_first(data)
        with open(argv[-1], "wb") as f:
            f.write(edited)
    except (Mp4Error, OSError) as error:
        print(f"mp4_edit.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
