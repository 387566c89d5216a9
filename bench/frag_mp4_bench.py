#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Session previews of the 2-hour fragmented MP4 without sidx or mfra (the test
media's frag_2h.mp4: 3,600 two-second fragments of 64x36 H.264 and AAC, made by
tests/media/make_frag_films.py): cold at several places in the film, each in a
fresh process, then warm in the same process at the same key frame and a
minute later. Per case: the add-on's run time (median of the repetitions), the
bytes and requests of the run, the time shown, and the key frame's packet size
(Debian's ffprobe) as the floor.

Usage: bench/frag_mp4_bench.py [--build DIR] [--reps N] [--markdown FILE]
"""

import argparse
import json
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FILM = "frag_2h.mp4"
# Seconds: the start, a time between key frames, the middle, 1:48:00 (the
# time that showed 0:49:48 before), a minute before the last fragment.
TIMES = (1.0, 1801.3, 3601.0, 6480.333, 7139.0)


def log(text):
    print(text, file=sys.stderr, flush=True)


def key_frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "packet=pts_time,size,flags", "-of", "csv=p=0", str(path)],
                         capture_output=True, text=True, check=True).stdout
    keys = {}
    for line in out.splitlines():
        pts, size, flags = line.split(",")[:3]
        if flags.startswith("K"):
            keys[round(float(pts) * 1000)] = int(size)
    return keys


def previews(build, path, times):
    """The add-on's statistics of one process's previews at times (seconds)."""
    args = [str(build / "tools/preview_cli/velmorin-preview"), "--json", "-o",
            "/tmp/velmorin-frag-mp4-bench"]
    for t in times:
        args += ["-t", f"{t}s"]
    out = subprocess.run(args + [str(path)], capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--markdown", help="also write the table to this file")
    args = parser.parse_args()
    build = Path(args.build)
    films = build / "frag_films"
    subprocess.run([str(ROOT / "tests/media/make_frag_films.py"), str(films)], check=True)
    path = films / FILM
    keys = key_frames(path)

    lines = ["| preview at | case | shown | add-on ms (median) | bytes | requests | key frame B |",
             "|---|---|---:|---:|---:|---:|---:|"]
    for t in TIMES:
        runs = [previews(build, path, (t, t + 0.5, t + 60)) for _ in range(args.reps)]
        for i, case in enumerate(("cold", "warm, same key frame", "warm, 60 s later")):
            stats = [r[i] for r in runs if len(r) > i]
            if not stats:
                lines.append(f"| {t:g} s | {case} | no answer | | | | |")
                continue
            last = stats[-1]
            shown = last["actual_ms"] if last["failure"] == "none" else f"failed ({last['failure']})"
            floor = keys.get(last["actual_ms"], 0)
            ms = statistics.median(s["elapsed_us"] for s in stats) / 1000
            lines.append(f"| {t:g} s | {case} | {shown} | {ms:.1f} | {last['io_bytes']:,} | "
                         f"{last['io_reads']} | {floor:,} |")
            log(lines[-1])
    text = "\n".join(lines) + "\n"
    print(text)
    if args.markdown:
        Path(args.markdown).write_text(text)


if __name__ == "__main__":
    sys.exit(main())
