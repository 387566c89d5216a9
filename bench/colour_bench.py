#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The picture step's cost per colour tag set, through the real add-on.

Usage: bench/colour_bench.py [--build DIR] [--reps N] [--markdown FILE]

Makes tagged copies of test videos (the H.264 stream's colour description
rewritten by Debian's ffmpeg with the h264_metadata bitstream filter, no
re-encoding) and reports, from the session engine's statistics:
  - per tag set at 1080p and 4096x2160: image_us of the first preview of the
    video in a process that has previewed another video (the scalers and
    tables are built for it), and of warm previews (median), against the
    untagged video;
  - the peak resident memory of the host process over one 2160p preview,
    tagged against untagged;
  - the first and the second HDR video of a process (same source properties),
    next to an SDR video.
"""

import argparse
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_bench import ROOT, BenchServer, Driver, log, resource_id  # noqa: E402

# name, h264_metadata options (H.273 code points), what it stands for
TAG_SETS = [
    ("untagged", None, "no colour description"),
    ("bt709", "colour_primaries=1:transfer_characteristics=1:matrix_coefficients=1",
     "bt709/bt709/bt709"),
    ("pal", "colour_primaries=5:transfer_characteristics=6:matrix_coefficients=5",
     "bt470bg/smpte170m/bt470bg (PAL DVD)"),
    ("ntsc", "colour_primaries=6:transfer_characteristics=6:matrix_coefficients=6",
     "smpte170m/smpte170m/smpte170m (NTSC)"),
    ("phone", "colour_primaries=5:transfer_characteristics=6:matrix_coefficients=5:"
     "video_full_range_flag=1", "bt470bg/smpte170m/bt470bg, full range (phone)"),
    ("bt2020", "colour_primaries=9:transfer_characteristics=14:matrix_coefficients=9",
     "bt2020/bt2020-10/bt2020nc (SDR)"),
]
SOURCES = [("h264_1080p_detail.mkv", "1080p"), ("h264_4096x2160.mkv", "4096x2160"),
           ("h264_2160p.mkv", "2160p")]


def tagged_copy(source, options, target):
    if options is None:  # the test media carry no colour description
        cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", str(source), "-c", "copy",
               str(target)]
    else:
        cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", str(source), "-c", "copy",
               "-bsf:v", f"h264_metadata={options}", str(target)]
    subprocess.run(cmd, check=True)


class ColourBench:
    def __init__(self, build, server, paths):
        self.driver_exe = build / "bench/velmorin-bench-driver"
        self.addon = build / "libvfs.velmorin.preview.so"
        self.server = server
        self.paths = paths

    def driver(self):
        driver = Driver(self.driver_exe, self.addon)
        driver.call("load")
        return driver

    def preview(self, driver, name, ms):
        path = self.paths[name]
        container = "mov" if path.suffix == ".mp4" else "matroska"
        answer = driver.call(f"preview 2 {self.server.port} {resource_id(name)} {container} "
                             f"{path.stat().st_size} {ms}")
        if not answer["ok"]:
            log(f"colour bench: {name} at {ms} ms: {answer.get('word')} {answer.get('stats')}")
            return None
        return answer["stats"]

    def image_costs(self, name, reps, warm_runs):
        """First (cold video, warm process) and warm image_us, microseconds."""
        first, warm = [], []
        for _ in range(reps):
            driver = self.driver()
            self.preview(driver, "h264_small.mkv", 1000)
            stats = self.preview(driver, name, 3000)
            if stats is None:
                driver.close()
                return None, None
            first.append(stats["image_us"])
            for _ in range(warm_runs):
                stats = self.preview(driver, name, 3000)
                if stats:
                    warm.append(stats["image_us"])
            driver.close()
        return statistics.median(first), statistics.median(warm)

    def peak_memory(self, name):
        """Peak resident memory (KiB) of the host over one preview, and whether it worked."""
        driver = self.driver()
        self.preview(driver, "h264_small.mkv", 1000)
        driver.call("close " + resource_id("h264_small.mkv"))
        driver.call("sleep 200")
        driver.call("reset_peak")
        stats = self.preview(driver, name, 1000)
        mem = driver.call("mem")
        driver.close()
        return mem["hwm_kb"], stats is not None

    def hdr_sequence(self, names):
        """image_us of the first preview of each video in turn, one process."""
        driver = self.driver()
        out = []
        for name in names:
            stats = self.preview(driver, name, 0)
            out.append(stats["image_us"] if stats else None)
            driver.call("close " + resource_id(name))
            driver.call("sleep 100")
        driver.close()
        return out


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--warm", type=int, default=5, help="warm previews per process")
    parser.add_argument("--markdown")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    media_dir = build / "media"
    subprocess.run([str(ROOT / "tests/media/make_test_media.sh"), str(media_dir)], check=True,
                   stdout=subprocess.DEVNULL)

    lines = []

    def out(text=""):
        print(text, flush=True)
        lines.append(text)

    with tempfile.TemporaryDirectory(prefix="colour-bench-") as work:
        work = Path(work)
        paths = {n: (media_dir / n).resolve() for n in
                 ["h264_small.mkv", "bars_bt709.mkv", "bars_hdr10.mkv", "bars_hdr10.mp4",
                  "bars_hlg.mkv", "bars_hlg.mp4"]}
        for source, label in SOURCES:
            for tag, options, _ in TAG_SETS:
                name = f"{label}_{tag}.mkv"
                tagged_copy(media_dir / source, options, work / name)
                paths[name] = work / name
        server = BenchServer(build / "bench/velmorin-bench-server", paths)
        bench = ColourBench(build, server, paths)

        for label in ["1080p", "4096x2160"]:
            out(f"### image_us per tag set, {label} (medians: first of {args.reps} processes, "
                f"warm of {args.reps} x {args.warm})")
            out()
            out("| tags | first | warm | first - untagged | warm - untagged |")
            out("|---|---:|---:|---:|---:|")
            base = None
            for tag, _, what in TAG_SETS:
                first, warm = bench.image_costs(f"{label}_{tag}.mkv", args.reps, args.warm)
                if first is None:
                    out(f"| {what} | fails | | | |")
                    continue
                if base is None:
                    base = (first, warm)
                    out(f"| {what} | {first / 1000:.2f} ms | {warm / 1000:.2f} ms | | |")
                else:
                    out(f"| {what} | {first / 1000:.2f} ms | {warm / 1000:.2f} ms | "
                        f"{(first - base[0]) / 1000:+.2f} ms | {(warm - base[1]) / 1000:+.2f} ms |")
            out()

        out("### Peak resident memory of the host over one 2160p preview (MiB)")
        out()
        out("| tags | 3840x2160 | 4096x2160 |")
        out("|---|---:|---:|")
        for tag, _, what in TAG_SETS:
            cells = []
            for label in ["2160p", "4096x2160"]:
                peaks = []
                ok = True
                for _ in range(3):
                    peak, worked = bench.peak_memory(f"{label}_{tag}.mkv")
                    peaks.append(peak)
                    ok = ok and worked
                cells.append(f"{statistics.median(peaks) / 1024:.1f}" + ("" if ok else " (failed)"))
            out(f"| {what} | {cells[0]} | {cells[1]} |")
        out()

        out("### First preview of each video in one process: image_us (ms)")
        out()
        sequences = [
            ["bars_hdr10.mkv", "bars_hdr10.mp4", "bars_bt709.mkv"],
            ["bars_bt709.mkv", "bars_hlg.mkv", "bars_hlg.mp4"],
        ]
        for sequence in sequences:
            runs = [bench.hdr_sequence(sequence) for _ in range(args.reps)]
            cells = []
            for i, name in enumerate(sequence):
                values = [r[i] for r in runs if r[i] is not None]
                cells.append(f"{name}: {statistics.median(values) / 1000:.1f}"
                             if values else f"{name}: failed")
            out("- " + ", then ".join(cells))
        server.close()

    if args.markdown:
        Path(args.markdown).write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
