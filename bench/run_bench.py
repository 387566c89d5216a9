#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Preview benchmark: the add-on (session previews: first in a fresh process, cold
video in a warm process, warm; legacy) against the tools a user would otherwise
pick (Debian's ffmpeg, with and without -skip_frame nokey, and ffmpegthumbnailer),
all reading the same videos from ONE loopback server that logs every request and
the bytes it really sent; then the resident memory of the add-on's host process.

Usage: bench/run_bench.py [--build DIR] [--reps N] [--no-film] [--only A,B]
                          [--no-memory] [--no-install] [--markdown FILE]

For every video and case it prints the median wall time of one picture, the
bytes the server sent and the requests it answered for it, the key frame's
packet size (the least any tool must read), the ratios against the fastest
peer, and the cold video / warm ratio. For the session cases it also prints
where the add-on's time and bytes went (its statistics report).

The add-on runs in velmorin-bench-driver, a host stand-in process driven over
its standard input. Times: a peer's time is its whole process (start to exit);
the add-on's preview time is what a client inside Kodi waits for, from the start
command to the result. Bytes: FFmpeg's http protocol asks open-ended ranges
("bytes=N-"), so the server pushes far more than the reader takes before it
hangs up; the server counts what it wrote into the socket.
"""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CACHE = Path(os.environ.get("VELMORIN_CACHE_DIR", Path.home() / ".cache/vfs.velmorin.preview"))

# (file, time in seconds, note) from the test media (tests/media/make_test_media.sh).
TEST_MEDIA = [
    ("h264_1080p_detail.mkv", 3, "test media: 1080p H.264 with film grain, 6 s, 2 s GOP"),
    ("hevc_1080p_detail.mkv", 3, "test media: 1080p HEVC with film grain, 6 s, 2 s GOP"),
    ("h264_1080p.mkv", 3, "test media: 1080p H.264, 6 s, 2 s GOP"),
    ("hevc_1080p.mkv", 3, "test media: 1080p HEVC, 6 s, 2 s GOP"),
    ("h264_1080p.mp4", 3, "test media: the same in MP4"),
    ("h264_2160p.mkv", 3, "test media: 2160p H.264, 4 s (3 s: after the last index entry)"),
    ("attach_front.mkv", 5, "test media: 320x180 H.264 after a 6 MB attachment"),
    ("attach_small.mkv", 5, "test media: the same video with only a 5 KB cover attached"),
    # A long film: 1.5 h into 3 h (1 s after a key frame: the looped file's key
    # frames lie a little late: 16 ms at 5400 s).
    ("h264_3h_4audio.mp4", 5401, "test media: 3 h, 64x36 H.264 24 fps with B-frames + four AAC "
     "tracks, moov (20 MB) at the end"),
    ("h264_3h_4audio.mkv", 5401, "test media: the same film in Matroska"),
    ("bars_hdr10.mkv", 0, "test media: 1080p HEVC Main10 HDR10 (PQ) colour bars, 0.4 s"),
    ("bars_hdr10_2160p.mkv", 0, "test media: the same at 2160p"),
    # Long MP4 films whose video tables the session engine reads by position.
    ("h264_150m_60fps.mp4", 4501, "test media: 2.5 h, 64x36 H.264 60 fps with B-frames + AAC, "
     "video tables 11 MB, moov at the end"),
    ("h264_6h_24fps.mp4", 10801, "test media: 6 h, 64x36 H.264 24 fps with B-frames + AAC, "
     "video tables 8.3 MB, moov at the end"),
    ("h264_3h_nobframes.mp4", 9721, "test media: 3 h, 64x36 H.264 24 fps without B-frames + AAC, "
     "moov at the end; at 90 %"),
]
# Copies of test media made here once (cached): name, source, ffmpeg arguments
# (none: the same file under another name, to preview it at another time), time, note.
DERIVED_MEDIA = [
    ("h264_1080p_front.mp4", "h264_1080p.mp4", ["-c", "copy", "-movflags", "+faststart"], 3,
     "h264_1080p.mp4 with its moov at the front (ffmpeg -movflags +faststart)"),
    ("h264_3h_4audio_90.mp4", "h264_3h_4audio.mp4", None, 9721,
     "h264_3h_4audio.mp4 at 90 % of the film"),
]
# The 2-hour fragmented MP4 without sidx or mfra (tests/media/make_frag_films.py),
# at 1:48:01.
FRAG_MEDIA = [
    ("frag_2h.mp4", 6481, "test media: 2 h fragmented MP4 without index, 3,600 fragments of "
     "64x36 H.264 24 fps + AAC"),
]
# Longer videos with film-like bit rates and GOPs up to 10 s, made here once and
# cached: most test media are a few hundred KB, less than what one open-ended
# HTTP answer pushes.
FILM_MEDIA = [
    ("film_h264_1080p.mkv", 23, "bench media: 1080p H.264 6 Mbit/s + AAC, 40 s, GOP up to 10 s"),
    ("film_hevc_1080p.mkv", 23, "bench media: 1080p HEVC 4 Mbit/s + AAC, 40 s, GOP up to 10 s"),
]
FILM_COMMANDS = {
    "film_h264_1080p.mkv": ["-c:v", "libx264", "-preset", "veryfast", "-b:v", "6M", "-maxrate", "8M",
                            "-bufsize", "12M", "-x264-params", "keyint=250:min-keyint=25"],
    "film_hevc_1080p.mkv": ["-c:v", "libx265", "-preset", "ultrafast", "-b:v", "4M",
                            "-x265-params", "keyint=250:min-keyint=25:log-level=error"],
}
PEERS = ["ffmpeg", "ffmpeg -skip_frame nokey", "ffmpegthumbnailer"]
SESSION_CASES = ["tool first preview in process", "tool cold video, warm process", "tool warm"]
LEGACY_CASES = ["tool legacy, first in process", "tool legacy, later in process",
                "tool first preview, whole process"]
# The video previewed first in a warm process: another video of the same codec.
WARMER = {name: ("hevc_small.mkv" if "hevc" in name or "hdr" in name else "h264_small.mkv")
          for name in ["h264_1080p_detail.mkv", "hevc_1080p_detail.mkv", "h264_1080p.mkv",
                       "h264_1080p.mp4", "hevc_1080p.mkv", "h264_2160p.mkv", "attach_front.mkv",
                       "attach_small.mkv", "film_h264_1080p.mkv", "film_hevc_1080p.mkv",
                       "h264_3h_4audio.mp4", "h264_3h_4audio.mkv", "h264_150m_60fps.mp4",
                       "h264_6h_24fps.mp4", "h264_3h_nobframes.mp4", "h264_1080p_front.mp4",
                       "h264_3h_4audio_90.mp4", "frag_2h.mp4",
                       "bars_hdr10.mkv", "bars_hdr10_2160p.mkv"]}


def log(text):
    print(text, file=sys.stderr, flush=True)


def resource_id(name):
    return hashlib.md5(name.encode()).hexdigest()


def ensure_package(command, package):
    """Installs a Debian package when its command is missing; False when it cannot."""
    if shutil.which(command):
        return True
    log(f"bench: installing {package} (apt-get)")
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends", package],
                   env=env, stdout=subprocess.DEVNULL, check=False)
    return shutil.which(command) is not None


def film_media():
    """Generates the film-like videos once (a few minutes), cached by this recipe."""
    key = hashlib.sha256(json.dumps(FILM_COMMANDS, sort_keys=True).encode()).hexdigest()[:16]
    folder = CACHE / f"bench-media-{key}"
    folder.mkdir(parents=True, exist_ok=True)
    for name, args in FILM_COMMANDS.items():
        target = folder / name
        if target.exists():
            continue
        log(f"bench: generating {name} (once; takes a few minutes)")
        partial = folder / (name + ".part.mkv")
        subprocess.run(
            ["ffmpeg", "-nostdin", "-v", "error", "-y",
             "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=40,noise=alls=10:allf=t",
             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=40",
             *args, "-threads", "2", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-ac", "2",
             str(partial)], check=True)
        partial.rename(target)
    return folder


def derived_media(media_dir):
    """Makes the derived copies once, cached by their recipe; returns their folder."""
    recipe = json.dumps([d[:3] for d in DERIVED_MEDIA], sort_keys=True).encode()
    folder = CACHE / f"bench-derived-{hashlib.sha256(recipe).hexdigest()[:16]}"
    folder.mkdir(parents=True, exist_ok=True)
    for name, source, ffargs, _, _ in DERIVED_MEDIA:
        target = folder / name
        if target.exists():
            continue
        if ffargs is None:
            target.symlink_to((media_dir / source).resolve())
            continue
        partial = folder / (name + ".part.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", str(media_dir / source),
                        *ffargs, str(partial)], check=True)
        partial.rename(target)
    return folder


class BenchServer:
    """velmorin-bench-server serving every video; collects its request log."""

    def __init__(self, exe, files):
        args = [str(exe)] + [f"{resource_id(name)}={path}" for name, path in files.items()]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().split()
        if len(first) != 2 or first[0] != "port":
            raise RuntimeError("bench server did not start")
        self.port = int(first[1])
        self.entries = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            parts = line.rstrip("\n").split(" ", 5)
            entry = dict(start=int(parts[0]), end=int(parts[1]), status=int(parts[2]),
                         bytes=int(parts[3]), path=parts[4], range=parts[5])
            with self.lock:
                self.entries.append(entry)

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{resource_id(name)}"

    def settle(self):
        """Waits until the log has been quiet for 250 ms (answers still being written)."""
        last, quiet_since = -1, time.monotonic()
        while time.monotonic() - quiet_since < 0.25:
            with self.lock:
                count = len(self.entries)
            if count != last:
                last, quiet_since = count, time.monotonic()
            time.sleep(0.02)

    def window(self, name, start_ns, end_ns):
        path = "/" + resource_id(name)
        with self.lock:
            return [e for e in self.entries if e["path"] == path and start_ns <= e["start"] <= end_ns]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


class Driver:
    """One velmorin-bench-driver process: the add-on loaded into a host stand-in."""

    def __init__(self, exe, addon):
        self.started_ns = time.monotonic_ns()
        self.proc = subprocess.Popen([str(exe), str(addon)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def call(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if "error" in answer:
            raise RuntimeError(f"bench driver: {line}: {answer['error']}")
        return answer

    def close(self):
        """Ends the process; returns its whole life in microseconds."""
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        return (time.monotonic_ns() - self.started_ns) // 1000


def wait_max_rss_kb(cmd):
    """Runs a command; returns (exit status, peak resident memory in KiB)."""
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage.ru_maxrss


def key_frame_floor(path, seconds):
    """Packet size of the key frame at or before the time: the least any reader needs."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "packet=pts_time,size,flags", "-of", "csv=p=0", str(path)],
                         capture_output=True, text=True, check=True).stdout
    best = None
    for line in out.splitlines():
        fields = line.split(",")
        if len(fields) >= 3 and "K" in fields[2] and fields[0] not in ("", "N/A"):
            if float(fields[0]) <= seconds + 1e-6:
                best = int(fields[1])
    return best


def hms(seconds):
    return f"{seconds // 3600:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


class Bench:
    def __init__(self, args, server, work):
        self.args = args
        self.server = server
        self.work = work
        self.driver_exe = Path(args.build) / "bench/velmorin-bench-driver"
        self.addon = Path(args.build) / "libvfs.velmorin.preview.so"

    def run_peer(self, peer, name, seconds):
        out = self.work / f"peer_{abs(hash((peer, name)))}.jpg"
        if out.exists():
            out.unlink()
        url = self.server.url(name)
        scale = "scale=384:216:force_original_aspect_ratio=decrease"
        if peer == "ffmpeg":
            cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", str(seconds), "-i", url,
                   "-frames:v", "1", "-vf", scale, str(out)]
        elif peer == "ffmpeg -skip_frame nokey":
            cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-skip_frame", "nokey", "-ss",
                   str(seconds), "-i", url, "-frames:v", "1", "-vf", scale, str(out)]
        else:
            cmd = ["ffmpegthumbnailer", "-i", url, "-o", str(out), "-s", "384", "-t", hms(seconds)]
        start = time.monotonic_ns()
        proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        end = time.monotonic_ns()
        self.server.settle()
        entries = self.server.window(name, start, end)
        ok = proc.returncode == 0 and out.exists() and out.stat().st_size > 0
        if not ok:
            log(f"bench: {peer} failed on {name}: {proc.stderr.strip()[:200]}")
        return dict(ok=ok, wall_us=(end - start) // 1000, bytes=sum(e["bytes"] for e in entries),
                    requests=len(entries))

    def preview_line(self, name, seconds, protocol=2):
        path = self.args.media_paths[name]
        container = "mov" if path.suffix == ".mp4" else "matroska"
        return (f"preview {protocol} {self.server.port} {resource_id(name)} {container} "
                f"{path.stat().st_size} {int(seconds * 1000)}")

    def preview(self, driver, name, seconds, protocol=2):
        answer = driver.call(self.preview_line(name, seconds, protocol))
        self.server.settle()
        entries = self.server.window(name, answer["started_ns"], answer["finished_ns"])
        if not answer["ok"]:
            log(f"bench: preview of {name} at {seconds} s failed: {answer.get('word')} "
                f"{answer.get('stats')}")
        return dict(ok=answer["ok"], wall_us=answer["wall_us"], stats=answer.get("stats"),
                    bytes=sum(e["bytes"] for e in entries), requests=len(entries))

    def driver(self):
        driver = Driver(self.driver_exe, self.addon)
        driver.call("load")
        return driver

    def measure(self, name, seconds):
        """Every case for one video: lists of samples per case."""
        reps = self.args.reps
        samples = {case: [] for case in SESSION_CASES + LEGACY_CASES + self.args.peers}
        other = max(0, seconds - 2)
        warmer = WARMER[name]
        for _ in range(reps):
            # A fresh process: its first preview, then the process's whole life.
            driver = self.driver()
            first = self.preview(driver, name, seconds)
            process_us = driver.close()
            samples["tool first preview in process"].append(first)
            samples["tool first preview, whole process"].append(dict(first, wall_us=process_us))
            # A warm process (another video of the same codec previewed first):
            # this video cold, then warm (the third run, after one elsewhere).
            driver = self.driver()
            self.preview(driver, warmer, 1)
            samples["tool cold video, warm process"].append(self.preview(driver, name, seconds))
            self.preview(driver, name, other)
            samples["tool warm"].append(self.preview(driver, name, seconds))
            driver.close()
            # Legacy runs open the video afresh every time; the first one in a process
            # also pays the process's first use of the add-on.
            driver = self.driver()
            samples["tool legacy, first in process"].append(self.preview(driver, name, seconds, 1))
            self.preview(driver, name, other, 1)
            samples["tool legacy, later in process"].append(self.preview(driver, name, seconds, 1))
            driver.close()
        for peer in self.args.peers:
            for _ in range(reps):
                samples[peer].append(self.run_peer(peer, name, seconds))
        return samples

    def memory(self):
        """Resident memory of the host process through a preview's life, and the peers'."""
        detail, big = "h264_1080p_detail.mkv", "h264_2160p.mkv"
        rows = []
        driver = Driver(self.driver_exe, self.addon)
        rows.append(("process started, add-on not loaded", driver.call("mem")))
        driver.call("load")
        driver.call("sleep 200")
        idle = driver.call("mem")
        rows.append(("add-on loaded, idle", idle))
        self.preview(driver, detail, 3)
        self.preview(driver, detail, 1)
        self.preview(driver, detail, 3)
        rows.append(("after a warm 1080p preview (video and decoder kept)", driver.call("mem")))
        driver.call(f"close {resource_id(detail)}")
        driver.call("sleep 300")
        rows.append(("after the video and its decoder are released", driver.call("mem")))
        driver.call("trim")
        rows.append(("the same, after malloc_trim(0) by the host", driver.call("mem")))
        driver.call("reset_peak")
        self.preview(driver, big, 3)
        rows.append(("after a 2160p preview (peak: during it)", driver.call("mem")))
        driver.call(f"close {resource_id(big)}")
        driver.call("sleep 300")
        rows.append(("after the 2160p video is released", driver.call("mem")))
        # An HDR video keeps swscale's tone-mapping tables with its scalers while it is open.
        hdr = "bars_hdr10.mkv"
        self.preview(driver, hdr, 0)
        self.preview(driver, hdr, 0)
        rows.append(("after a warm HDR10 1080p preview (video, decoder and tone-mapping "
                     "tables kept)", driver.call("mem")))
        driver.call(f"close {resource_id(hdr)}")
        driver.call("sleep 300")
        rows.append(("after the HDR10 video is released", driver.call("mem")))
        # 1,000 previews over several videos: warm runs, and a cold one at every change.
        cycle = [("h264_1080p_detail.mkv", [1, 3, 5]), ("hevc_1080p_detail.mkv", [1, 3, 5]),
                 ("h264_1080p.mp4", [1, 3, 5]), ("h264_small.mkv", [3, 9, 15, 19])]
        done, checkpoints = 0, {}
        while done < 1000:
            for name, times in cycle:
                for t in times:
                    if done < 1000:
                        self.preview(driver, name, t)
                        done += 1
                        if done in (100, 500, 1000):
                            checkpoints[done] = driver.call("mem")
        for n in (100, 500, 1000):
            rows.append((f"after {n:,} previews", checkpoints[n]))
        driver.call(f"close {resource_id(cycle[-1][0])}")
        driver.call("sleep 300")
        rows.append(("after 1,000 previews, released", driver.call("mem")))
        driver.call("trim")
        rows.append(("the same, after malloc_trim(0) by the host", driver.call("mem")))
        driver.close()
        peers = []
        if "ffmpegthumbnailer" in self.args.peers:
            for name in (detail, big):
                kb = []
                for _ in range(3):
                    status, peak = wait_max_rss_kb(
                        ["ffmpegthumbnailer", "-i", self.server.url(name), "-o",
                         str(self.work / "mem.jpg"), "-s", "384", "-t", hms(3)])
                    if status == 0:
                        kb.append(peak)
                peers.append((f"ffmpegthumbnailer, {name} at 3 s (peak of the whole process)",
                              median(kb) if kb else None))
        return idle, rows, peers


def median(values):
    return statistics.median(values) if values else float("nan")


def summarize(samples):
    good = [s for s in samples if s["ok"]]
    if not good:
        return None
    return dict(ms=median([s["wall_us"] for s in good]) / 1000.0,
                bytes=median([s["bytes"] for s in good]),
                requests=median([s["requests"] for s in good]), failed=len(samples) - len(good))


def stats_breakdown(samples):
    keys = ["elapsed_us", "open_us", "seek_us", "packet_us", "decode_us", "image_us", "io_us",
            "io_bytes", "io_reads"]
    stats = [s["stats"] for s in samples if s.get("stats")]
    return {k: median([st[k] for st in stats]) for k in keys} if stats else None


def table(results, floors, notes):
    lines = []
    for name, summary in results.items():
        peers = {p: summary[p] for p in PEERS if summary.get(p)}
        fastest = min(peers, key=lambda p: peers[p]["ms"]) if peers else None
        lines.append(f"\n### {name} (preview at {notes[name][0]} s; {notes[name][1]})\n")
        floor = floors[name]
        lines.append(f"Key frame packet (the floor): {floor:,} bytes. Fastest peer: {fastest}.\n")
        lines.append("| case | median ms | bytes sent | requests | faster than fastest peer "
                     "| fewer bytes than fastest peer |")
        lines.append("|---|---:|---:|---:|---:|---:|")
        for case, row in summary.items():
            if row is None:
                lines.append(f"| {case} | failed | | | | |")
                continue
            speed = bytes_ratio = ""
            if fastest and not case.startswith(("ffmpeg", "ffmpegthumbnailer")):
                speed = f"{peers[fastest]['ms'] / row['ms']:.1f}x"
                bytes_ratio = (f"{peers[fastest]['bytes'] / row['bytes']:.1f}x" if row["bytes"]
                               else "all (0 bytes)")
            failed = f" ({row['failed']} failed)" if row["failed"] else ""
            lines.append(f"| {case}{failed} | {row['ms']:.1f} | {int(row['bytes']):,} | "
                         f"{row['requests']:g} | {speed} | {bytes_ratio} |")
    return "\n".join(lines)


def breakdown_table(breakdowns):
    lines = ["\n### Where the add-on's time and bytes go (session runs, medians of the stats report)\n",
             "| video | run | elapsed ms | open | seek | packets | decode | picture | io ms "
             "| io bytes | io reads |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for (name, case), b in breakdowns.items():
        if not b:
            continue
        ms = lambda k: f"{b[k] / 1000:.1f}"
        lines.append(f"| {name} | {case} | {ms('elapsed_us')} | {ms('open_us')} | {ms('seek_us')} | "
                     f"{ms('packet_us')} | {ms('decode_us')} | {ms('image_us')} | {ms('io_us')} | "
                     f"{int(b['io_bytes']):,} | {b['io_reads']:g} |")
    return "\n".join(lines)


def ratio_table(results):
    lines = ["\n### Cold video in a warm process against warm (goal: at most 1.5)\n",
             "| video | first in process ms | cold video, warm process ms | warm ms "
             "| cold video / warm | first in process / warm |",
             "|---|---:|---:|---:|---:|---:|"]
    for name, summary in results.items():
        first, cold, warm = (summary.get(c) for c in SESSION_CASES)
        if not (first and cold and warm):
            continue
        lines.append(f"| {name} | {first['ms']:.1f} | {cold['ms']:.1f} | {warm['ms']:.1f} | "
                     f"{cold['ms'] / warm['ms']:.2f} | {first['ms'] / warm['ms']:.2f} |")
    return "\n".join(lines)


def memory_table(idle, rows, peers):
    mib = lambda kb: f"{kb / 1024:.1f}"
    lines = ["\n### Memory of the host process (resident, MiB)\n",
             "| state | resident | above idle | peak so far | handed out by malloc |",
             "|---|---:|---:|---:|---:|"]
    for label, m in rows:
        lines.append(f"| {label} | {mib(m['rss_kb'])} | {mib(m['rss_kb'] - idle['rss_kb'])} | "
                     f"{mib(m['hwm_kb'])} | {mib(m['malloc_kb'])} |")
    for label, kb in peers:
        lines.append(f"| {label} | {mib(kb) if kb else 'failed'} | | | |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"), help="build folder (default build/)")
    parser.add_argument("--reps", type=int, default=5, help="runs per case (default 5)")
    parser.add_argument("--no-film", action="store_true", help="only the test media")
    parser.add_argument("--markdown", help="also write the tables to this file")
    parser.add_argument("--only", help="only these videos (comma-separated names)")
    parser.add_argument("--no-memory", action="store_true", help="leave out the memory run")
    parser.add_argument("--no-install", action="store_true",
                        help="install no missing package (rows of a missing peer are left out)")
    args = parser.parse_args()

    build = Path(args.build)
    for exe in ["bench/velmorin-bench-driver", "bench/velmorin-bench-server",
                "libvfs.velmorin.preview.so"]:
        if not (build / exe).exists():
            sys.exit(f"bench: {build / exe} is missing; build first (scripts/build.sh)")
    for command in ["ffmpeg", "ffprobe"]:
        if not shutil.which(command):
            sys.exit(f"bench: {command} is missing (Debian package ffmpeg)")
    args.peers = ["ffmpeg", "ffmpeg -skip_frame nokey"]
    if (shutil.which("ffmpegthumbnailer") if args.no_install
            else ensure_package("ffmpegthumbnailer", "ffmpegthumbnailer")):
        args.peers.append("ffmpegthumbnailer")
    else:
        log("bench: ffmpegthumbnailer is not available; its rows are left out")

    media_dir = build / "media"
    subprocess.run([str(ROOT / "tests/media/make_test_media.sh"), str(media_dir)], check=True)
    videos = [(media_dir / n, n, t, note) for n, t, note in TEST_MEDIA]
    derived = derived_media(media_dir)
    videos += [(derived / n, n, t, note) for n, _, _, t, note in DERIVED_MEDIA]
    frag_dir = build / "frag_films"
    subprocess.run([str(ROOT / "tests/media/make_frag_films.py"), str(frag_dir)], check=True)
    videos += [(frag_dir / n, n, t, note) for n, t, note in FRAG_MEDIA]
    if not args.no_film:
        folder = film_media()
        videos += [(folder / n, n, t, note) for n, t, note in FILM_MEDIA]
    if args.only:
        videos = [v for v in videos if v[1] in args.only.split(",")]
    args.media_paths = {name: path.resolve() for path, name, _, _ in videos}
    for extra in ["h264_small.mkv", "hevc_small.mkv", "h264_1080p_detail.mkv",
                  "hevc_1080p_detail.mkv", "h264_1080p.mp4", "h264_2160p.mkv",
                  "bars_hdr10.mkv"]:
        args.media_paths.setdefault(extra, (media_dir / extra).resolve())

    server = BenchServer(build / "bench/velmorin-bench-server", args.media_paths)
    results, floors, notes, breakdowns = {}, {}, {}, {}
    with tempfile.TemporaryDirectory(prefix="velmorin-bench-") as work:
        bench = Bench(args, server, Path(work))
        for path, name, seconds, note in videos:
            log(f"bench: {name} at {seconds} s")
            samples = bench.measure(name, seconds)
            results[name] = {case: summarize(s) for case, s in samples.items()}
            floors[name] = key_frame_floor(path, seconds)
            notes[name] = (seconds, note)
            for case in SESSION_CASES:
                breakdowns[(name, case.replace("tool ", ""))] = stats_breakdown(samples[case])
        memory = None if args.no_memory else bench.memory()
    server.close()

    text = (f"Run on {os.cpu_count()} CPU(s), {args.reps} runs per case, "
            f"one loopback server ({time.strftime('%Y-%m-%d')}).\n" + table(results, floors, notes) +
            "\n" + ratio_table(results) + "\n" + breakdown_table(breakdowns) + "\n" +
            (memory_table(*memory) + "\n" if memory else ""))
    print(text)
    if args.markdown:
        Path(args.markdown).write_text(text)


if __name__ == "__main__":
    main()
