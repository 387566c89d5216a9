#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Verifies the generated test media against media_catalog.h, using ffprobe and ffmpeg.

Usage: check_media.py DIR

For every file of the catalog: container, codec and size of the first video stream that
is not a cover picture, audio presence, sample aspect ratio, one key frame exactly every
interval from 0 and no other, the frame count, and the mean luma of every key frame
against the grey level of its segment. Then the properties that single files exist for:
stream layouts, the position of the Attachments elements, the moov position and the
negative first decode time of the B-frame MP4s. Prints one line per problem and exits
1 if there is any. Only the standard library is used.
"""

import concurrent.futures
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ENTRY = re.compile(
    r'\{"([^"]+)", "(\w+)", "(\w+)", (\d+), (\d+), (\d+), (\d+), (true|false), (\d+), (\d+), (\d+)\}')


def read_catalog():
    with open(os.path.join(HERE, "media_catalog.h"), encoding="utf-8") as f:
        text = f.read()
    files = []
    for m in ENTRY.finditer(text):
        files.append({
            "name": m[1], "container": m[2], "codec": m[3], "width": int(m[4]),
            "height": int(m[5]), "duration_ms": int(m[6]), "keyint_ms": int(m[7]),
            "audio": m[8] == "true", "video_stream": int(m[9]), "sar": f"{m[10]}:{m[11]}",
        })
    if not files:
        raise SystemExit("check_media.py: no entries found in media_catalog.h")
    return files


def run(args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def probe(path):
    out = run(["ffprobe", "-v", "fatal", "-of", "json", "-show_entries",
               "format=format_name:stream=index,codec_type,codec_name,width,height,pix_fmt,"
               "profile,sample_aspect_ratio:stream_disposition=attached_pic:"
               "packet=stream_index,pts_time,dts,flags", path])
    return json.loads(out)


def key_frame_lumas(path, stream):
    out = run(["ffmpeg", "-nostdin", "-v", "fatal", "-skip_frame", "nokey", "-i", path,
               "-map", f"0:{stream}", "-vf",
               "select=key,format=yuv420p,signalstats,"
               "metadata=print:key=lavfi.signalstats.YAVG:file=-", "-f", "null", "-"])
    return [float(line.split("=", 1)[1]) for line in out.splitlines()
            if line.startswith("lavfi.signalstats.YAVG=")]


def layout(info):
    return [f'{s["index"]}:{s["codec_type"]}:{s.get("disposition", {}).get("attached_pic", 0)}'
            for s in info["streams"]]


def check_file(directory, entry):
    """Returns (name, list of problems, ffprobe result or None)."""
    name = entry["name"]
    path = os.path.join(directory, name)
    problems = []
    if not os.path.isfile(path) or os.path.getsize(path) == 0:
        return name, ["missing"], None
    try:
        info = probe(path)
    except subprocess.CalledProcessError:
        return name, ["ffprobe cannot open it"], None
    family = {"matroska": "matroska", "mov": "mov"}[entry["container"]]
    if not info["format"]["format_name"].startswith(family):
        problems.append(f'container {info["format"]["format_name"]}')
    streams = info["streams"]
    videos = [s for s in streams if s["codec_type"] == "video"
              and not s.get("disposition", {}).get("attached_pic", 0)]
    if not videos:
        return name, problems + ["no video stream"], info
    video = videos[0]
    vi = video["index"]
    if vi != entry["video_stream"]:
        problems.append(f'first video stream is {vi}, expected {entry["video_stream"]}')
    got = (video.get("codec_name"), video.get("width"), video.get("height"))
    want = (entry["codec"], entry["width"], entry["height"])
    if got != want:
        problems.append(f"video stream {got}, expected {want}")
    sar = video.get("sample_aspect_ratio", "1:1")
    if sar in ("0:1", "N/A"):
        sar = "1:1"
    if sar != entry["sar"]:
        problems.append(f'sample aspect ratio {sar}, expected {entry["sar"]}')
    if entry["audio"] != any(s["codec_type"] == "audio" for s in streams):
        problems.append("audio stream presence differs from the catalog")

    packets = [p for p in info.get("packets", []) if p["stream_index"] == vi]
    frames = entry["duration_ms"] * 25 // 1000
    if len(packets) != frames:
        problems.append(f"{len(packets)} video packets, expected {frames}")
    keys = [round(float(p["pts_time"]) * 1000) for p in packets if "K" in p["flags"]]
    want_keys = list(range(0, entry["duration_ms"], entry["keyint_ms"]))
    if keys != want_keys:
        problems.append(f"key frames at {keys} ms, expected {want_keys}")

    lumas = key_frame_lumas(path, vi)
    if len(lumas) != len(want_keys):
        problems.append(f"decoded {len(lumas)} key frames, expected {len(want_keys)}")
    for k, y in enumerate(lumas):
        level = 32 + 12 * (want_keys[k] // 2000 if k < len(want_keys) else k)
        if abs(y - level) >= 3:
            problems.append(f"key frame {k}: mean luma {y:.2f}, expected {level}")
    return name, problems, info


def check_specials(directory, infos):
    problems = []

    def tool(script, *args):
        return run([sys.executable, os.path.join(HERE, script), *args])

    def path(name):
        return os.path.join(directory, name)

    layouts = {
        "cover_first.mkv": ["0:audio:0", "1:video:0", "2:video:0", "3:video:1"],
        "cover_first.mp4": ["0:video:1", "1:video:0", "2:audio:0"],
        "attach_front.mkv": ["0:video:0", "1:attachment:0", "2:video:1"],
        "attach_after.mkv": ["0:video:0", "1:attachment:0", "2:video:1"],
        "attach_small.mkv": ["0:video:0", "1:video:1"],
        "attach_size0.mkv": ["0:video:0"],
    }
    for name, want in layouts.items():
        if name in infos and layout(infos[name]) != want:
            problems.append(f"{name}: streams {layout(infos[name])}, expected {want}")

    hevc10 = infos.get("hevc10_small.mkv")
    if hevc10:
        s = hevc10["streams"][0]
        if (s.get("profile"), s.get("pix_fmt")) != ("Main 10", "yuv420p10le"):
            problems.append(f'hevc10_small.mkv: {s.get("profile")} {s.get("pix_fmt")}')

    for name, first, second in (("h264_bframes_front.mp4", "moov", "mdat"),
                                ("h264_bframes_end.mp4", "mdat", "moov")):
        order = tool("mp4_edit.py", "order", path(name)).split()
        if order.index(first) > order.index(second):
            problems.append(f"{name}: box order {order}")
        info = infos.get(name)
        if info:
            first_dts = next(int(p["dts"]) for p in info["packets"] if p["stream_index"] == 0)
            if first_dts >= 0:
                problems.append(f"{name}: first dts {first_dts}, expected below 0")

    for name in ("attach_front.mkv", "attach_small.mkv", "attach_size0.mkv", "attach_after.mkv"):
        kinds = [line.split()[0] for line in tool("mkv_edit.py", "info", path(name)).splitlines()]
        before = kinds[:kinds.index("Cluster")]
        if (name == "attach_after.mkv") == ("Attachments" in before):
            problems.append(f"{name}: Attachments in the wrong place: {kinds}")
        if name == "attach_after.mkv" and kinds[-1] != "Attachments":
            problems.append(f"{name}: Attachments is not the last element: {kinds}")
    if " size=0 " not in tool("mkv_edit.py", "info", path("attach_size0.mkv")):
        problems.append("attach_size0.mkv: Attachments size is not 0")
    for name, want_sidx in (("h264_frag_sidx.mp4", True), ("h264_frag_bare.mp4", False),
                            ("h264_frag_sidx_audio.mp4", True)):
        order = tool("mp4_edit.py", "order", path(name)).split()
        if (order.count("moof") != 10 or ("sidx" in order) != want_sidx or "mfra" in order
                and not want_sidx):
            problems.append(f"{name}: box order {order}")
    for line in tool("mp4_edit.py", "tables", path("h264_stsd_late.mp4")).splitlines()[1:]:
        kinds = line.split()[2::2]
        if kinds[-3:] not in (["stsd", "stsz", "stco"], ["stsd", "stco", "stsz"]) or len(kinds) < 5:
            problems.append(f"h264_stsd_late.mp4: tables in the order {kinds}")
    kinds = [line.split()[0] for line in tool("mkv_edit.py", "info", path("h264_live.mkv")).splitlines()]
    if "Cues" in kinds or "Cluster" not in kinds:
        problems.append(f"h264_live.mkv: expected clusters and no Cues: {kinds}")
    try:
        tool("mkv_edit.py", "unknown-check", path("attach_unknown.mkv"))
    except subprocess.CalledProcessError:
        problems.append("attach_unknown.mkv: no Attachments element of unknown size")
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    directory = argv[1]
    catalog = read_catalog()
    problems, infos = [], {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        for name, file_problems, info in pool.map(lambda e: check_file(directory, e), catalog):
            problems += [f"{name}: {p}" for p in file_problems]
            if info:
                infos[name] = info
    problems += check_specials(directory, infos)
    sample = os.path.join(HERE, "..", "..", "samples", "sample.mkv")
    generated = os.path.join(directory, "sample.mkv")
    if os.path.isfile(sample) and os.path.isfile(generated):
        with open(sample, "rb") as a, open(generated, "rb") as b:
            if a.read() != b.read():
                print("check: warning: samples/sample.mkv differs from the generated sample.mkv",
                      file=sys.stderr)
    for p in problems:
        print(f"check: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
