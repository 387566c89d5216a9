#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Repeated previews of one large video in one host process, optionally for two
builds of the add-on in one run (A/B).

Usage: bench/repeat_previews.py [--build DIR] [--ab OTHER_BUILD_DIR] [--rounds N]
                                [--previews N] [--only A,B] [--markdown FILE]

Per video (default: h264_2160p_detail.mkv, made here once and cached: 3840x2160
H.264 with film grain, key frames of about 1 MB as in real footage; and the test
media h264_2160p.mkv and h264_4096x2160.mkv, whose flat key frames decode in a
few milliseconds) and round, one fresh
host process (velmorin-bench-driver of --build) loads the add-on, previews
h264_small.mkv (so that the process's one-time costs are paid), then previews the
video N times (default 4), at 3 s and 1 s in turn: the first preview opens the
video, the later ones find it warm (a video above 1920x1080 gives up its decoder
after every preview, so each of them opens a decoder). For every preview: the
time the client waits, the decode step (`decode_us` of the statistics report) and
the process's minor page faults during it (median, least and most). Memory of the
process (resident and
peak, and what malloc has handed out and not had back, above the add-on loaded and
idle): after the N previews with the video
still open, after the video is closed, and after the host's malloc_trim(0).

--ab OTHER_BUILD_DIR measures the add-on library OTHER_BUILD_DIR/
libvfs.velmorin.preview.so (the folder needs nothing else) in the same run, with
the same host program and file server, alternating: A B in odd rounds, B A in
even ones, so that a drift of the machine's speed falls on both. A is --build's.
Medians over the rounds; the machine's load average is printed with the figures.
"""

import argparse
import hashlib
import os
import subprocess
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_bench import CACHE, ROOT, BenchServer, Driver, resource_id  # noqa: E402

VIDEOS = ["h264_2160p_detail.mkv", "h264_2160p.mkv", "h264_4096x2160.mkv"]
# Bench media made here: 4 s of 2160p with grain, a key frame every 2 s.
DETAIL_COMMAND = ["-f", "lavfi", "-i",
                  "testsrc2=s=3840x2160:r=25:d=4,noise=alls=6:allf=t+u:all_seed=7,format=yuv420p",
                  "-c:v", "libx264", "-threads", "2", "-preset", "veryfast", "-crf", "21",
                  "-x264-params", "keyint=50:min-keyint=50:scenecut=0"]
WARMER = "h264_small.mkv"
TIMES_MS = [3000, 1000]
STATES = ["open after the previews", "closed", "closed, after malloc_trim(0)"]


def detail_media():
    """The 2160p clip with grain, made once (a minute or so), cached by its recipe."""
    key = hashlib.sha256(" ".join(DETAIL_COMMAND).encode()).hexdigest()[:16]
    target = CACHE / f"bench-media-{key}" / "h264_2160p_detail.mkv"
    if not target.exists():
        target.parent.mkdir(parents=True, exist_ok=True)
        print("bench: generating h264_2160p_detail.mkv (once)", file=sys.stderr)
        partial = target.with_suffix(".part.mkv")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *DETAIL_COMMAND, str(partial)],
                       check=True)
        partial.rename(target)
    return target


def preview_line(server, path, time_ms):
    return (f"preview 2 {server.port} {resource_id(path.name)} matroska {path.stat().st_size} "
            f"{time_ms}")


def one_process(driver_exe, addon, server, paths, name, count):
    """One host process: the warm-up preview, count previews of name, memory."""
    driver = Driver(driver_exe, addon)
    driver.call("load")
    driver.call("sleep 200")
    idle = driver.call("mem")
    driver.call(preview_line(server, paths[WARMER], 1000))
    driver.call("reset_peak")
    previews = []
    for i in range(count):
        before = driver.call("mem")["minflt"]
        answer = driver.call(preview_line(server, paths[name], TIMES_MS[i % 2]))
        faults = driver.call("mem")["minflt"] - before
        stats = answer.get("stats") or {}
        if not answer["ok"]:
            print(f"bench: preview {i + 1} of {name} failed: {answer.get('word')} {stats}",
                  file=sys.stderr)
        previews.append(dict(ok=answer["ok"], wall_us=answer["wall_us"],
                             decode_us=stats.get("decode_us", 0),
                             decoder_warm=stats.get("decoder_warm"), faults=faults))
    memory = [driver.call("mem")]
    driver.call(f"close {resource_id(name)}")
    driver.call("sleep 300")
    memory.append(driver.call("mem"))
    driver.call("trim")
    memory.append(driver.call("mem"))
    driver.close()
    return previews, idle, memory


def median(values):
    return statistics.median(values) if values else float("nan")


def faults_range(values):
    """Median (least-most): whether every process took the same path."""
    if not values:
        return "failed"
    return f"{median(values):,.0f} ({min(values):,}-{max(values):,})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"), help="build folder (default build/)")
    parser.add_argument("--ab", help="also measure the add-on library of this build folder")
    parser.add_argument("--rounds", type=int, default=9, help="processes per video and build")
    parser.add_argument("--previews", type=int, default=4, help="previews per process")
    parser.add_argument("--only", help="only these videos (comma-separated names)")
    parser.add_argument("--markdown", help="also write the tables to this file")
    args = parser.parse_args()

    build = Path(args.build)
    driver_exe = build / "bench/velmorin-bench-driver"
    builds = {"A": build / "libvfs.velmorin.preview.so"}
    if args.ab:
        builds["B"] = Path(args.ab) / "libvfs.velmorin.preview.so"
    for exe in [driver_exe, build / "bench/velmorin-bench-server", *builds.values()]:
        if not exe.exists():
            sys.exit(f"bench: {exe} is missing; build first (scripts/build.sh)")
    media = build / "media"
    videos = args.only.split(",") if args.only else VIDEOS
    paths = {n: (media / n).resolve() for n in videos + [WARMER]}
    if "h264_2160p_detail.mkv" in paths:
        paths["h264_2160p_detail.mkv"] = detail_media()
    for path in paths.values():
        if not path.exists():
            sys.exit(f"bench: {path} is missing (tests/media/make_test_media.sh {media})")

    server = BenchServer(build / "bench/velmorin-bench-server", paths)
    load_start = os.getloadavg()
    results = {(b, n): [] for b in builds for n in videos}
    for r in range(args.rounds):
        order = list(builds) if r % 2 == 0 else list(reversed(builds))
        for name in videos:
            for b in order:
                results[(b, name)].append(
                    one_process(driver_exe, builds[b], server, paths, name, args.previews))
        print(f"bench: round {r + 1} of {args.rounds} done", file=sys.stderr)
    load_end = os.getloadavg()
    server.close()

    lines = [f"{time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} CPU(s), {args.rounds} "
             f"processes per video and build, {args.previews} previews each; load average "
             f"(1 min) {load_start[0]:.1f} at the start, {load_end[0]:.1f} at the end."]
    for b, lib in builds.items():
        lines.append(f"- {b}: {lib.resolve()}")
    for name in videos:
        lines.append(f"\n### {name}: repeated previews in one host (medians)\n")
        header = "| preview | decoder found open |"
        rule = "|---|---|"
        for b in builds:
            header += f" {b} decode ms | {b} wait ms | {b} page faults |"
            rule += "---:|---:|---:|"
        lines += [header, rule]
        for i in range(args.previews):
            row = f"| {i + 1} (at {TIMES_MS[i % 2] // 1000} s) |"
            first_build = next(iter(builds))
            kept = {str(p[0][i]["decoder_warm"]).lower() for p in results[(first_build, name)]}
            row += f" {'/'.join(sorted(kept))} |"
            for b in builds:
                runs = [p[0][i] for p in results[(b, name)] if p[0][i]["ok"]]
                row += (f" {median([x['decode_us'] for x in runs]) / 1000:.1f} |"
                        f" {median([x['wall_us'] for x in runs]) / 1000:.1f} |"
                        f" {faults_range([x['faults'] for x in runs])} |")
            lines.append(row)
        lines.append("\nMemory of the host process (MiB above the add-on loaded and idle; "
                     "peak since the first preview of this video; handed out by malloc and "
                     "not given back, all arenas and mapped blocks):\n")
        header = "| state |"
        rule = "|---|"
        for b in builds:
            header += f" {b} resident | {b} peak | {b} handed out |"
            rule += "---:|---:|---:|"
        lines += [header, rule]
        for s, state in enumerate(STATES):
            row = f"| {state} |"
            for b in builds:
                procs = results[(b, name)]
                above = lambda key: median([(p[2][s][key] - p[1]["rss_kb"]) / 1024 for p in procs])
                handed = median([(p[2][s]["malloc_kb"] - p[1]["malloc_kb"]) / 1024 for p in procs])
                row += f" {above('rss_kb'):.1f} | {above('hwm_kb'):.1f} | {handed:.1f} |"
            lines.append(row)
        idle = median([p[1]["rss_kb"] / 1024 for b in builds for p in results[(b, name)]])
        lines.append(f"\nThe add-on loaded and idle: {idle:.1f} MiB resident (median).")
    text = "\n".join(lines)
    print(text)
    if args.markdown:
        Path(args.markdown).write_text(text + "\n")


if __name__ == "__main__":
    main()
