# SPDX-License-Identifier: GPL-2.0-or-later
"""Pictures for the checks: the size of a JPEG, the pixels of a screenshot, a video's
frame as the demo shows it, and the colour of the bars of the HDR10 clip.
"""
import subprocess

from e2e_common import Failure, expect


def jpeg_size(data):
    """Width and height from the SOF segment of a baseline or progressive JPEG."""
    expect(data[:2] == b"\xff\xd8", "the picture does not start with FF D8")
    expect(data[-2:] == b"\xff\xd9", "the picture does not end with FF D9")
    position = 2
    while position + 4 <= len(data):
        expect(data[position] == 0xFF, "no JPEG marker at byte %d" % position)
        marker = data[position + 1]
        if marker == 0xFF:  # fill byte
            position += 1
            continue
        length = int.from_bytes(data[position + 2:position + 4], "big")
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            height = int.from_bytes(data[position + 5:position + 7], "big")
            width = int.from_bytes(data[position + 7:position + 9], "big")
            return width, height
        expect(marker != 0xDA, "start of scan before any SOF segment")
        position += 2 + length
    raise Failure("no SOF segment in the picture")


def png_pixels(path):
    """(width, height, rgb24 bytes) of a PNG, decoded by Debian's ffmpeg."""
    with open(path, "rb") as handle:
        head = handle.read(24)
    expect(head[:8] == b"\x89PNG\r\n\x1a\n", "the screenshot is not a PNG")
    width, height = int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")
    done = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo",
                           "-pix_fmt", "rgb24", "-"], capture_output=True)
    expect(done.returncode == 0 and len(done.stdout) == width * height * 3,
           "ffmpeg could not decode the screenshot: %s" % done.stderr[-300:])
    return width, height, done.stdout


def region(pixels, width, rect):
    """The rgb24 bytes inside rect (x, y, w, h), row after row."""
    x, y, w, h = rect
    return b"".join(pixels[(row * width + x) * 3:(row * width + x + w) * 3]
                    for row in range(y, y + h))


def frame_as_shown(video, time_ms, width, height, inset_x, inset_y):
    """The video's frame at time_ms as the demo shows a preview of it (fitted to 384x216,
    then scaled to width x height), cropped by the insets, as rgb24."""
    done = subprocess.run(
        ["ffmpeg", "-v", "error", "-ss", "%.3f" % (time_ms / 1000.0), "-i", video,
         "-frames:v", "1", "-vf",
         "scale=384:216,scale=%d:%d,crop=%d:%d:%d:%d" % (
             width, height, width - 2 * inset_x, height - 2 * inset_y, inset_x, inset_y),
         "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True)
    expect(done.returncode == 0 and done.stdout, "ffmpeg could not decode %s at %d ms"
           % (video, time_ms))
    return done.stdout


def mean_difference(a, b):
    expect(len(a) == len(b), "regions of %d and %d bytes" % (len(a), len(b)))
    return sum(abs(x - y) for x, y in zip(a, b)) / len(a)


def bar_hues_and_saturations(pixels, width, height):
    """(HSV hue in degrees, saturation 0..1) of the mean colour of the middle half of each
    of six equal vertical bars of an rgb24 picture."""
    bars = []
    for bar in range(6):
        x0, x1 = bar * width // 6 + width // 24, (bar + 1) * width // 6 - width // 24
        sums, count = [0, 0, 0], 0
        for y in range(height // 4, 3 * height // 4):
            row = pixels[(y * width + x0) * 3:(y * width + x1) * 3]
            for channel in range(3):
                sums[channel] += sum(row[channel::3])
            count += x1 - x0
        r, g, b = (value / count for value in sums)
        high, low = max(r, g, b), min(r, g, b)
        span = high - low
        hue = 0.0
        if span > 0:
            if high == r:
                hue = ((g - b) / span) % 6
            elif high == g:
                hue = (b - r) / span + 2
            else:
                hue = (r - g) / span + 4
        bars.append((60 * hue, span / high if high > 0 else 0.0))
    return bars
