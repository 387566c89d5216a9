#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The corpus of files made by other tools (tests/media/make_corpus.sh), previewed in
protocol 2: per file a cold preview (the first of that video, in a host process that
has already previewed another video) in the middle of the file and a warm one just
after its last key frame, with the add-on's time, picture step (image_us), the bytes
and requests the server saw, and the host's peak resident memory over both. Files
that differ from another row only in their colour tags name it (untagged
equivalent), so the colour path's cost shows side by side.

Usage: bench/corpus_bench.py [--build DIR] [--corpus DIR] [--only A,B] [--markdown FILE]

The corpus must exist (ctest --test-dir build -R generate_corpus, or
tests/media/make_corpus.sh build/corpus). Figures only; nothing is asserted.
"""

import argparse
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_bench import BenchServer, Driver, log, resource_id  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent

# Rows whose only difference from another row is their colour tags (same tool, same
# size and coding).
UNTAGGED = {
    "h264_4096_bt601_625.mkv": "h264_4096_bt709.mkv",
    "h264_4096_bt601_525.mkv": "h264_4096_bt709.mkv",
    "h264_4096_bt2020_sdr.mkv": "h264_4096_bt709.mkv",
    "gst_default_tags.mp4": "gst_mp4mux_moov_end.mp4",
}
# The video previewed first in every host process, so that "cold" is a cold video in a
# warm process (the add-on's own start-up is not counted).
WARMER = "gst_matroskamux.mkv"


def times(entry):
    keys = [k[0] for k in entry["key_frames"]]
    mid = len(keys) // 2
    middle = (keys[mid] + keys[mid + 1]) // 2 if mid + 1 < len(keys) else keys[mid] + 20
    return max(0, middle), max(0, keys[-1] + 20)


def run_file(args, server, entry, warmer):
    name = entry["name"]
    driver = Driver(Path(args.build) / "bench/velmorin-bench-driver",
                    Path(args.build) / "libvfs.velmorin.preview.so")
    driver.call("load")
    preview(driver, server, warmer, times(warmer)[0])
    driver.call(f"close {resource_id(warmer['name'])}")
    driver.call("sleep 100")
    driver.call("reset_peak")
    cold_ms, warm_ms = times(entry)
    cold = preview(driver, server, entry, cold_ms)
    warm = preview(driver, server, entry, warm_ms)
    memory = driver.call("mem")
    driver.close()
    return dict(name=name, cold=cold, warm=warm, hwm_kb=memory["hwm_kb"])


def preview(driver, server, entry, ms):
    container = entry["container"]
    answer = driver.call(f"preview 2 {server.port} {resource_id(entry['name'])} {container} "
                         f"{entry['size']} {ms}")
    server.settle()
    requests = server.window(entry["name"], answer["started_ns"], answer["finished_ns"])
    stats = answer.get("stats") or {}
    return dict(ms=ms, ok=answer["ok"], word=answer["word"], actual_ms=answer["actual_ms"],
                wall_us=answer["wall_us"], image_us=stats.get("image_us", -1),
                bytes=sum(r["bytes"] for r in requests), requests=len(requests))


def cell(run):
    if not run["ok"]:
        return f"{run['word'].strip()} after {run['wall_us'] / 1000:.0f} ms"
    return f"{run['wall_us'] / 1000:.1f} ms"


def table(rows):
    lines = [
        "| file | untagged equivalent | cold at | cold | cold image_us | cold bytes / requests "
        "| warm at | warm | warm image_us | warm bytes / requests | peak RSS MiB |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        c, w = r["cold"], r["warm"]
        lines.append(
            f"| `{r['name']}` | {UNTAGGED.get(r['name'], '')} | {c['ms']} | {cell(c)} | "
            f"{c['image_us']} | {c['bytes']} / {c['requests']} | {w['ms']} | {cell(w)} | "
            f"{w['image_us']} | {w['bytes']} / {w['requests']} | {r['hwm_kb'] / 1024:.1f} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--corpus", default=None)
    parser.add_argument("--only", default="")
    parser.add_argument("--markdown", default="")
    args = parser.parse_args()
    corpus = Path(args.corpus or Path(args.build) / "corpus")
    manifest = json.loads((corpus / "corpus.json").read_text())
    files = {f["name"]: f for f in manifest["files"]}
    only = [n for n in args.only.split(",") if n]
    names = only or sorted(files)
    server = BenchServer(Path(args.build) / "bench/velmorin-bench-server",
                         {n: str(corpus / n) for n in files})
    rows = []
    try:
        for name in names:
            log(f"corpus bench: {name}")
            rows.append(run_file(args, server, files[name], files[WARMER]))
    finally:
        server.close()
    text = table(rows)
    print(text)
    if args.markdown:
        Path(args.markdown).write_text(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
