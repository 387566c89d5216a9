#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Writes the manifest of the corpus (JSON, to stdout) and a reference picture of
every key frame, as Debian's ffprobe and ffmpeg see the files.

For each .mkv/.mp4/.mov file in DIR:
  name, container ("matroska" or "mov"), size
  video_stream   index of the first video stream that is not a cover picture
  codec, width, height (as shown, after cropping), sar [num, den], rotation (degrees,
                 counter-clockwise as ffprobe reports the display matrix)
  color          [range, primaries, transfer, matrix] as tagged
  key_frames     [[pts_ms, packet bytes], ...] of that stream, in presentation order, with
                 edit lists honoured as the demuxer presents them
  index_bytes    Matroska: the size of the Cues element (0: none); MP4: the sizes of the
                 top-level moov, sidx and mfra boxes
  has_cues       Matroska only: a Cues element that a reader finds (named by a SeekHead,
                 or ahead of the first Cluster)
  fragments      MP4 only: the number of top-level moof boxes
  references     how many key frames have a reference picture
The reference pictures are in <name>.ref: for each key frame in order, REF_W x REF_H
bytes of luma (Y = 0.299 R + 0.587 G + 0.114 B, full range) of the decoded key frame
turned as shown and stretched to the grid (ffmpeg's area scaling; an untagged HD
matrix taken as BT.709; HDR tone-mapped
to BT.709 with Hable's curve, as a player without its own tone mapping would); all
zero where ffmpeg gave no picture for that time.

Usage: corpus_manifest.py DIR > DIR/corpus.json
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mkv_edit  # noqa: E402
from mp4_edit import Mp4Error, boxes  # noqa: E402

REF_W, REF_H = 96, 54
# SDR primaries other than BT.709's are converted in linear light and clipped to the
# BT.709 gamut there (16-bit linear RGB), as the add-on does; BT.601 625-line
# primaries it takes as BT.709 (their difference is below what its JPEG shows), so
# the reference leaves them alone too.
SAME_AS_BT709_PRIMARIES = ("unknown", "bt709", "bt470bg")
PRIMARIES_TO_BT709 = ("zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
                      "format=gbrp16le,zscale=t=bt709:m=bt709:r=tv,format=yuv420p,")
TONEMAP = ("zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,"
           "zscale=t=bt709:m=bt709:r=tv,format=yuv420p,")
HDR_TRANSFERS = {"smpte2084", "arib-std-b67"}


def probe(path, *args):
    out = subprocess.run(["ffprobe", "-v", "error", "-of", "json", *args, path],
                         check=True, capture_output=True).stdout
    return json.loads(out)


def video_stream(streams):
    for s in streams:
        if s.get("codec_type") == "video" and not s.get("disposition", {}).get("attached_pic"):
            return s
    raise RuntimeError("no video stream")


def rotation(stream):
    for side in stream.get("side_data_list", []):
        if "rotation" in side:
            return int(side["rotation"])
    return 0


def index_bytes(path, container):
    with open(path, "rb") as f:
        data = f.read()
    if container == "matroska":
        try:
            elements = list(mkv_edit.top_level_elements(data))
        except mkv_edit.EbmlError:
            return 0, False, None
        cues = [e for e in elements if e[1] == 0x1C53BB6B]
        if not cues:
            return 0, False, None
        seekhead = any(e[1] == 0x114D9B74 for e in elements)
        clusters = [e[0] for e in elements if e[1] == 0x1F43B675]
        found = seekhead or (bool(clusters) and cues[0][0] < clusters[0])
        return sum(e[2] + e[3] for e in cues), found, None
    total = 0
    fragments = 0
    try:
        for _, kind, size in boxes(data, 0, len(data)):
            if kind in ("moov", "sidx", "mfra"):
                total += size
            fragments += kind == "moof"
    except Mp4Error:
        pass
    return total, None, fragments


def references(path, stream, keys):
    """Luma grids of the key frames, matched to key_frames by presentation time."""
    transfer = stream.get("color_transfer", "")
    primaries = stream.get("color_primaries", "unknown")
    chain = ""
    if transfer in HDR_TRANSFERS:
        chain = TONEMAP
    elif primaries not in SAME_AS_BT709_PRIMARIES:
        chain = PRIMARIES_TO_BT709
    # An untagged matrix is BT.709 for HD sizes (as players and the add-on take it),
    # BT.601 below; ffmpeg would take BT.601 for all.
    matrix = ""
    if stream.get("color_space", "unknown") == "unknown" and (
            stream["width"] > 1024 or stream["height"] >= 600):
        matrix = ":in_color_matrix=bt709"
    frame_bytes = REF_W * REF_H * 3
    cmd = ["ffmpeg", "-nostdin", "-v", "info", "-threads", "1", "-skip_frame", "nokey",
           "-copyts", "-i", path, "-map", f"0:{stream['index']}",
           "-vf", f"{chain}showinfo,scale={REF_W}:{REF_H}:flags=area{matrix},format=rgb24",
           "-fps_mode", "passthrough", "-f", "rawvideo", "-"]
    run = subprocess.run(cmd, check=True, capture_output=True)
    times = []
    for line in run.stderr.decode("utf-8", "replace").splitlines():
        if "Parsed_showinfo" in line and " n:" in line and "pts_time:" in line:
            times.append(float(line.split("pts_time:")[1].split()[0]))
    pictures = {}
    for i, t in enumerate(times):
        rgb = run.stdout[i * frame_bytes:(i + 1) * frame_bytes]
        if len(rgb) < frame_bytes:
            break
        luma = bytes(min(255, int(0.299 * rgb[j] + 0.587 * rgb[j + 1] + 0.114 * rgb[j + 2] + 0.5))
                     for j in range(0, frame_bytes, 3))
        pictures.setdefault(round(t * 1000), luma)
    out = bytearray()
    found = 0
    for ms, _ in keys:
        luma = pictures.get(ms)
        if luma is None:
            out += bytes(REF_W * REF_H)
        else:
            out += luma
            found += 1
    return bytes(out), found


def describe(directory, name):
    path = os.path.join(directory, name)
    container = "matroska" if name.endswith(".mkv") else "mov"
    streams = probe(path, "-show_streams")["streams"]
    stream = video_stream(streams)
    packets = probe(path, "-select_streams", str(stream["index"]), "-show_entries",
                    "packet=pts_time,size,flags")["packets"]
    keys = []
    for p in packets:
        if "K" in p.get("flags", "") and p.get("pts_time") not in (None, "N/A"):
            keys.append([round(float(p["pts_time"]) * 1000), int(p["size"])])
    keys.sort()
    sar = stream.get("sample_aspect_ratio", "1:1")
    if sar in ("0:1", "N/A"):
        sar = "1:1"
    num, den = (int(x) for x in sar.split(":"))
    index, has_cues, fragments = index_bytes(path, container)
    pictures, found = references(path, stream, keys)
    with open(path + ".ref", "wb") as f:
        f.write(pictures)
    entry = {
        "name": name,
        "container": container,
        "size": os.path.getsize(path),
        "video_stream": stream["index"],
        "codec": stream["codec_name"],
        "width": stream["width"],
        "height": stream["height"],
        "sar": [num, den],
        "rotation": rotation(stream),
        "color": [stream.get(k, "unknown") for k in
                  ("color_range", "color_primaries", "color_transfer", "color_space")],
        "streams": len(streams),
        "key_frames": keys,
        "index_bytes": index,
        "references": found,
    }
    if has_cues is not None:
        entry["has_cues"] = has_cues
    if fragments is not None:
        entry["fragments"] = fragments
    return entry


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    names = sorted(n for n in os.listdir(argv[1]) if n.endswith((".mkv", ".mp4", ".mov")))
    files = [describe(argv[1], n) for n in names]
    json.dump({"ref_width": REF_W, "ref_height": REF_H, "files": files}, sys.stdout, indent=1)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
