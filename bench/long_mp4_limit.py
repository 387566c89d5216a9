#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Where a cold MP4 preview stops fitting a session run's 8 MiB: long MP4 films
of several lengths, frame rates and audio track counts, each previewed cold in
a fresh process at mid-film, with the sizes of their sample tables and the
bytes an open reads with and without "preview_skip_other_tables".

Usage: bench/long_mp4_limit.py [--build DIR] [--films FILM,...] [--markdown FILE]

A FILM is HOURSxFPSxAUDIO, e.g. 3x24x4 (3 hours, 24 fps, four audio
tracks); the default grid is printed by --help. Films are made once like the
test media's h264_3h_4audio.mp4 (a tiny H.264 picture with B-frames, a key
frame every 2 s, AAC tracks that are mostly silent, an 8-second segment looped
without re-encoding, moov at the end) and cached under
~/.cache/vfs.velmorin.preview/bench-media-longmp4-<key>/.
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CACHE = Path(os.environ.get("VELMORIN_CACHE_DIR", Path.home() / ".cache/vfs.velmorin.preview"))
DEFAULT_FILMS = ("1.5x24x1,3x24x0,3x24x1,3x24x4,5.5x24x1,6.5x24x1,1.75x60x1,2x60x1,2.25x60x1,"
                 "2.5x60x1")
# Names the way make_film() makes a film; change it whenever that changes.
RECIPE = "gray 64x36 x264 veryfast bf3 2s-keys, aac 8k 48 kHz blips, 8 s segment looped, v1"


def log(text):
    print(text, file=sys.stderr, flush=True)


def ff(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args,
                    "-fflags", "+bitexact", "-map_metadata", "-1"], check=True)


def make_film(folder, hours, fps, audio):
    name = f"film_{hours:g}h_{fps}fps_{audio}audio.mp4"
    target = folder / name
    if target.exists():
        return target
    log(f"long_mp4_limit: making {name}")
    segment = folder / f"segment_{fps}fps.mp4"
    if not segment.exists():
        part = folder / f"segment_{fps}fps.part.mp4"
        ff("-f", "lavfi", "-i", f"color=c=gray:s=64x36:r={fps}:d=8", "-f", "lavfi", "-i",
           "aevalsrc=exprs='if(lt(mod(t\\,1)\\,0.02)\\,0.3*sin(2*PI*440*t)\\,0)':s=48000:d=8",
           "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-threads", "1", "-preset",
           "veryfast", "-bf", "3", "-x264-params",
           f"keyint={2 * fps}:min-keyint={2 * fps}:scenecut=0", "-c:a", "aac", "-b:a", "8k",
           "-ac", "1", "-flags:v", "+bitexact", "-flags:a", "+bitexact", str(part))
        part.rename(segment)
    part = folder / (name + ".part.mp4")
    maps = ["-map", "0:v"] + ["-map", "0:a"] * audio
    ff("-stream_loop", "-1", "-i", str(segment), *maps, "-c", "copy", "-t",
       str(int(hours * 3600)), str(part))
    part.rename(target)
    return target


def tables(build, paths):
    out = subprocess.run([str(build / "bench/mov_tables_bench"), "--reps", "1",
                          *map(str, paths)], capture_output=True, text=True, check=True).stdout
    lines = out.splitlines()
    header = lines[0].split("\t")
    rows = {}
    for line in lines[1:]:
        fields = line.split("\t")
        rows[fields[0]] = {k: (float(v) if k != "file" else v) for k, v in zip(header, fields)}
    return rows


def cold_preview(build, path, seconds):
    out = subprocess.run([str(build / "tools/preview_cli/velmorin-preview"), "--json", "-t",
                          f"{seconds}s", "-o", "/tmp/velmorin-long-mp4-limit", str(path)],
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("{"):
            return json.loads(line)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--films", default=DEFAULT_FILMS,
                        help=f"HOURSxFPSxAUDIO,... (default {DEFAULT_FILMS})")
    parser.add_argument("--markdown", help="also write the table to this file")
    args = parser.parse_args()
    build = Path(args.build)
    key = hashlib.sha256(RECIPE.encode()).hexdigest()[:16]
    folder = CACHE / f"bench-media-longmp4-{key}"
    folder.mkdir(parents=True, exist_ok=True)

    films = []
    for film in args.films.split(","):
        hours, fps, audio = film.split("x")
        films.append((float(hours), int(fps), int(audio)))
    paths = [make_film(folder, *film) for film in films]
    sizes = tables(build, paths)

    lines = ["| film | frames | moov MB | video tables MB | other tables MB | open reads "
             "without / with the option (MB) | cold session preview | bytes | requests |",
             "|---|---:|---:|---:|---:|---:|---|---:|---:|"]
    for (hours, fps, audio), path in zip(films, paths):
        row = sizes[str(path)]
        # Mid-film, 1 s after a nominal key frame (looped key frames lie a little late).
        stats = cold_preview(build, path, int(hours * 1800) // 2 * 2 + 1)
        mb = lambda v: f"{v / 1e6:.2f}"
        verdict = "no answer"
        io_bytes = io_reads = ""
        if stats:
            verdict = "shown" if stats["failure"] == "none" else \
                f"failed ({stats['failure']}, {stats['phase']})"
            io_bytes, io_reads = f"{stats['io_bytes']:,}", f"{stats['io_reads']}"
        lines.append(f"| {hours:g} h, {fps} fps, {audio} audio | {int(hours * 3600 * fps):,} | "
                     f"{mb(row['moov'])} | {mb(row['video_tables'])} | {mb(row['other_tables'])} | "
                     f"{mb(row['open_bytes'])} / {mb(row['skip_bytes'])} | {verdict} | "
                     f"{io_bytes} | {io_reads} |")
        log(lines[-1])
    text = "\n".join(lines) + "\n"
    print(text)
    if args.markdown:
        Path(args.markdown).write_text(text)


if __name__ == "__main__":
    main()
