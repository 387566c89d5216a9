#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Makes the long fragmented MP4 films the tests read, by writing their boxes.

    make_frag_films.py OUTDIR

A 2-second fragment (64x36 H.264 at 24 fps, one key frame, no B-frames, and a
mono AAC track; ffmpeg with frag_keyframe+empty_moov+default_base_moof and no
trailer) is repeated 3,600 times behind its ftyp and empty moov, each copy with
its own mfhd sequence number and tfdt per track: a 2-hour film without sidx
and without mfra, one fragment per 2 s, as screen and live recorders write
them. Beside it three files that lie, each about the same film:

  frag_2h_gap.mp4        the fragments of the middle third replaced by one
                         free box of the same size full of noise: a window
                         there holds no fragment header
  frag_2h_backwards.mp4  the times of the second half start again from 0 while
                         the first half starts at 3,600 s: times go backwards
  frag_2h_badmoof.mp4    every moof of the second half says it is 8 bytes
                         longer than its children: sizes that lie

The output is deterministic. It is cached in
  ${VELMORIN_CACHE_DIR:-$HOME/.cache/vfs.velmorin.preview}/fragfilms-<key>/
where <key> is the start of the sha256 of this script; OUTDIR receives one
symlink per file.
"""
import fcntl
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

FRAGMENTS = 3600
FRAGMENT_SECONDS = 2
FILMS = ("frag_2h.mp4", "frag_2h_gap.mp4", "frag_2h_backwards.mp4", "frag_2h_badmoof.mp4")


def boxes(data, start=0, end=None):
    """(type, offset, size, header size) of the boxes in data[start:end]."""
    end = len(data) if end is None else end
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            header = 16
        elif size == 0:
            size = end - pos
        if size < header or pos + size > end:
            raise ValueError(f"bad box at {pos}")
        yield kind.decode("latin-1"), pos, size, header
        pos += size


def child(data, parent_off, parent_size, kind):
    for k, off, size, header in boxes(data, parent_off + 8, parent_off + parent_size):
        if k == kind:
            return off, size
    return None


def segment(scratch):
    path = os.path.join(scratch, "segment.mp4")
    subprocess.run(
        ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", f"testsrc2=s=64x36:r=24:d={FRAGMENT_SECONDS}",
         "-f", "lavfi", "-i",
         f"aevalsrc=exprs='0.2*sin(2*PI*440*t)':s=48000:d={FRAGMENT_SECONDS}",
         "-map", "0:v", "-map", "1:a",
         "-c:v", "libx264", "-threads", "1", "-preset", "veryfast", "-bf", "0",
         "-x264-params", "keyint=48:min-keyint=48:scenecut=0",
         "-c:a", "aac", "-b:a", "16k", "-ac", "1",
         "-movflags", "+frag_keyframe+empty_moov+default_base_moof+skip_trailer",
         "-fflags", "+bitexact", "-flags:v", "+bitexact", "-flags:a", "+bitexact",
         "-map_metadata", "-1", path],
        check=True)
    with open(path, "rb") as f:
        return f.read()


def trex_defaults(data, moov_off, moov_size):
    """track id -> default sample duration, from the trex boxes."""
    mvex = child(data, moov_off, moov_size, "mvex")
    defaults = {}
    for k, off, size, _ in boxes(data, mvex[0] + 8, mvex[0] + mvex[1]):
        if k == "trex":
            track_id, _, duration = struct.unpack(">III", data[off + 12:off + 24])
            defaults[track_id] = duration
    return defaults


def timescales(data, moov_off, moov_size):
    """track id -> media timescale, from each trak's tkhd and mdhd."""
    scales = {}
    for k, off, size, _ in boxes(data, moov_off + 8, moov_off + moov_size):
        if k != "trak":
            continue
        tkhd = child(data, off, size, "tkhd")
        version = data[tkhd[0] + 8]
        track_id = struct.unpack(">I", data[tkhd[0] + (28 if version else 20):][:4])[0]
        mdia = child(data, off, size, "mdia")
        mdhd = child(data, mdia[0], mdia[1], "mdhd")
        version = data[mdhd[0] + 8]
        scales[track_id] = struct.unpack(">I", data[mdhd[0] + (28 if version else 20):][:4])[0]
    return scales


def traf_layout(data, moof_off, moof_size, trex):
    """[(track id, tfdt offset, tfdt version, fragment duration)] of a moof."""
    out = []
    for k, off, size, _ in boxes(data, moof_off + 8, moof_off + moof_size):
        if k != "traf":
            continue
        track_id = None
        default_duration = None
        tfdt = None
        duration = 0
        for k2, off2, size2, _ in boxes(data, off + 8, off + size):
            if k2 == "tfhd":
                flags = struct.unpack(">I", data[off2 + 8:off2 + 12])[0] & 0xFFFFFF
                track_id = struct.unpack(">I", data[off2 + 12:off2 + 16])[0]
                pos = off2 + 16
                if flags & 0x01:
                    pos += 8
                if flags & 0x02:
                    pos += 4
                default_duration = trex[track_id]
                if flags & 0x08:
                    default_duration = struct.unpack(">I", data[pos:pos + 4])[0]
            elif k2 == "tfdt":
                tfdt = (off2, data[off2 + 8])
            elif k2 == "trun":
                flags = struct.unpack(">I", data[off2 + 8:off2 + 12])[0] & 0xFFFFFF
                count = struct.unpack(">I", data[off2 + 12:off2 + 16])[0]
                pos = off2 + 16 + (4 if flags & 0x01 else 0) + (4 if flags & 0x04 else 0)
                entry = 4 * bin(flags & 0xF00).count("1")
                for i in range(count):
                    if flags & 0x100:
                        duration += struct.unpack(">I", data[pos + entry * i:pos + entry * i + 4])[0]
                    else:
                        duration += default_duration
        if track_id is None or tfdt is None:
            raise ValueError("traf without tfhd or tfdt")
        out.append((track_id, tfdt[0] - moof_off, tfdt[1], duration))
    return out


def fragment_copy(moof, mdat, layout, sequence, times):
    """The fragment with its sequence number and its tracks' decode times."""
    out = bytearray(moof)
    mfhd = child(out, 0, len(out), "mfhd")
    struct.pack_into(">I", out, mfhd[0] + 12, sequence)
    for track_id, tfdt_off, version, _ in layout:
        if version:
            struct.pack_into(">Q", out, tfdt_off + 12, times[track_id])
        else:
            struct.pack_into(">I", out, tfdt_off + 12, times[track_id])
    return bytes(out) + mdat


def noise_without_moof(rng, size):
    data = bytearray(rng.getrandbits(8) for _ in range(size))
    return bytes(data).replace(b"moof", b"mooF")


def write_film(path, head, moof, mdat, layout, scales, variant, rng):
    # Every fragment starts 2 s after the one before, in each track (the AAC
    # track's samples last a little longer: they overlap the next fragment's).
    durations = {track_id: FRAGMENT_SECONDS * scales[track_id] for track_id, _, _, _ in layout}
    with open(path, "wb") as f:
        f.write(head)
        gap_written = False
        for k in range(FRAGMENTS):
            index = k
            if variant == "backwards":
                # The first half starts at 3,600 s, the second again at 0.
                index = k + FRAGMENTS // 2 if k < FRAGMENTS // 2 else k - FRAGMENTS // 2
            times = {t: index * d for t, d in durations.items()}
            fragment = fragment_copy(moof, mdat, layout, k + 1, times)
            if variant == "badmoof" and k >= FRAGMENTS // 2:
                fragment = bytearray(fragment)
                struct.pack_into(">I", fragment, 0, len(moof) + 8)
                fragment = bytes(fragment)
            if variant == "gap" and FRAGMENTS // 3 <= k < 2 * FRAGMENTS // 3:
                if not gap_written:
                    size = (2 * FRAGMENTS // 3 - FRAGMENTS // 3) * len(fragment)
                    f.write(struct.pack(">I4s", size, b"free"))
                    f.write(noise_without_moof(rng, size - 8))
                    gap_written = True
                continue
            f.write(fragment)


def generate(outdir, scratch):
    data = segment(scratch)
    top = list(boxes(data))
    kinds = [k for k, _, _, _ in top]
    if kinds[:2] != ["ftyp", "moov"] or "moof" not in kinds or "sidx" in kinds or "mfra" in kinds:
        raise ValueError(f"unexpected segment layout {kinds}")
    moov = next((off, size) for k, off, size, _ in top if k == "moov")
    head = data[:moov[0] + moov[1]]
    i = kinds.index("moof")
    if kinds[i + 1] != "mdat":
        raise ValueError("moof not followed by mdat")
    _, moof_off, moof_size, _ = top[i]
    _, mdat_off, mdat_size, _ = top[i + 1]
    moof = data[moof_off:moof_off + moof_size]
    mdat = data[mdat_off:mdat_off + mdat_size]
    layout = traf_layout(data, moof_off, moof_size, trex_defaults(data, *moov))
    scales = timescales(data, *moov)
    for variant, name in zip(("", "gap", "backwards", "badmoof"), FILMS):
        write_film(os.path.join(outdir, name), head, moof, mdat, layout, scales, variant,
                   random.Random(7))


def main():
    if len(sys.argv) != 2 or not sys.argv[1]:
        print(f"usage: {sys.argv[0]} OUTDIR", file=sys.stderr)
        return 2
    outdir = sys.argv[1]
    with open(__file__, "rb") as f:
        key = hashlib.sha256(f.read()).hexdigest()[:16]
    root = os.environ.get("VELMORIN_CACHE_DIR") or os.path.join(
        os.path.expanduser("~"), ".cache", "vfs.velmorin.preview")
    cache = os.path.join(root, f"fragfilms-{key}")
    os.makedirs(root, exist_ok=True)
    if not os.path.isdir(cache):
        with open(cache + ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not os.path.isdir(cache):
                tmp = tempfile.mkdtemp(prefix=f"fragfilms-{key}.tmp.", dir=root)
                try:
                    media = os.path.join(tmp, "media")
                    os.mkdir(media)
                    generate(media, tmp)
                    os.rename(media, cache)
                finally:
                    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(outdir, exist_ok=True)
    for name in FILMS:
        link = os.path.join(outdir, name)
        target = os.path.join(cache, name)
        if os.path.islink(link) and os.readlink(link) == target:
            continue
        tmp_link = os.path.join(outdir, f".{name}.{os.getpid()}")
        os.symlink(target, tmp_link)
        os.replace(tmp_link, link)
    return 0


if __name__ == "__main__":
    sys.exit(main())
