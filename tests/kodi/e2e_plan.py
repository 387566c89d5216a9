# SPDX-License-Identifier: GPL-2.0-or-later
"""The plan the driver runs inside Kodi: the single opens with their expected replies,
the previews of both protocols, the client module's previews and the demo's steps, and
the facts of the test media they rely on.
"""
import hashlib
import os

from e2e_common import DEMO_DRIVE_ID, SCHEME
from media_server import resource_id

CAPABILITIES_1 = (b'{"protocol":1,"session_protocol":2,"codecs":["h264","hevc"],'
                  b'"max_width":384,"max_height":216,"experimental":true}\n')
CAPABILITIES_2 = (b'{"protocol":2,"persistent":true,"indexed_io":true,"prepare":true,'
                  b'"index_lease":true,"experimental":true}\n')
INVALID, MISSING = b"invalid\n", b"missing\n"
# The media: 320x180 H.264, 20 s, a key frame every 2 s (tests/media/make_test_media.sh).
SESSION_FILE, LEGACY_FILE = "h264_small.mkv", "h264_small.mp4"
PICTURE_SIZE = (320, 180)
KEY_FRAME_MS, DURATION_MS = 2000, 20000
SESSION_TIMES_MS = [5000, 9000]
LEGACY_TIME_MS = 5000
CLIENT_KINDS = ("module_preview", "demo")
MODULE_TIMES_MS = [5000, 9000]
DEMO_SCREENSHOT = "demo-screenshot.png"
# The demo's seek bar over 10 minutes of 1080p H.264 with a key frame every 2 s: a drag
# of 20 positions a second for 2 s across 5 minutes (a new key frame at every position),
# let go at a time between key frames.
SEEKBAR_FILE, SEEKBAR_KEY_MS = "seekbar_1080p.mkv", 2000
DRAG = {"from_ms": 30000, "to_ms": 333333, "rate": 20, "seconds": 2}
# The demo over an HDR10 clip (PQ, BT.2020, 1080p colour bars): the picture on screen is
# tone-mapped, its bars keep the hue and most of the saturation of Debian's ffmpeg's
# tone-mapped reference (thresholds of the unit test unit_picture_fidelity; a picture
# written as SDR BT.601, as previews were before tone mapping, misses both).
HDR_FILE, HDR_REFERENCE = "bars_hdr10.mkv", "bars_hdr10.ref.rgb"
HDR_SCREENSHOT = "demo-hdr-screenshot.png"
HDR_MAX_HUE_ERROR, HDR_MIN_SATURATION_RATIO = 8.0, 0.7


def token(n):
    return hashlib.md5(b"velmorin e2e token %d" % n).hexdigest()


def build_plan(port, media):
    t, r = token(1), resource_id("never-served")
    ok_start = "session/start/%s/8080/%s/matroska/0/16" % (t, r)
    opens_without_engine = [
        ("protocol-1 capabilities", "capabilities/", CAPABILITIES_1),
        ("protocol-2 capabilities", "session/capabilities/", CAPABILITIES_2),
        ("protocol-2 capabilities without the final slash", "session/capabilities", MISSING),
        ("protocol-2 result before any start", "session/result/" + t, MISSING),
        ("protocol-1 result before any start", "result/" + t, MISSING),
        ("protocol-2 close before any start", "session/close/" + r, MISSING),
        ("URL of 265 characters", "session/" + "a" * (265 - len(SCHEME) - 8), INVALID),
    ]
    # The first malformed start creates the session engine; the rest reach its handler.
    opens_with_session_engine = [
        ("protocol-2 start on port 1023", ok_start.replace("/8080/", "/1023/"), INVALID),
        ("protocol-2 start on port 65536", ok_start.replace("/8080/", "/65536/"), INVALID),
        ("protocol-2 start with size 15", ok_start[:-2] + "15", INVALID),
        ("protocol-2 start with container mp4", ok_start.replace("matroska", "mp4"), INVALID),
        ("protocol-2 start at 604800001 ms",
         ok_start.replace("/0/16", "/604800001/16"), INVALID),
        ("protocol-2 start without a size", ok_start[:-3], INVALID),
        ("protocol-2 start with an upper-case token", ok_start.replace(t, t.upper()), INVALID),
        ("protocol-2 prepare at 5 ms",
         ok_start.replace("start/", "prepare/").replace("/0/16", "/5/16"), INVALID),
        ("protocol-2 result with a trailing slash", "session/result/%s/" % t, INVALID),
        ("protocol-2 result with a 31-character token", "session/result/" + t[:31], INVALID),
        ("unknown protocol-2 command", "session/frobnicate/" + t, INVALID),
        ("protocol-2 command without a token", "session/result", INVALID),
        ("protocol-2 result of an unknown token", "session/result/" + t, MISSING),
        ("lease with generation 0", "session/lease/%s/0" % r, INVALID),
        ("lease of media never opened", "session/lease/%s/1" % r, MISSING),
        ("close of media never opened", "session/close/" + r, MISSING),
        ("protocol-1 capabilities while a session engine exists", "capabilities/",
         CAPABILITIES_1),
        ("protocol-1 result while a session engine exists", "result/" + t, MISSING),
    ]
    legacy_start = "start/%s/8080/%s/mov/1000" % (t, r)
    opens_with_legacy_job = [
        ("protocol-1 start with a size", legacy_start + "/16", INVALID),
        ("protocol-1 start on port 1023", legacy_start.replace("/8080/", "/1023/"), INVALID),
        ("protocol-1 start with container avi", legacy_start.replace("/mov/", "/avi/"),
         INVALID),
        ("unknown protocol-1 command", "frobnicate/" + t, INVALID),
        ("protocol-1 result of another token", "result/" + token(99), MISSING),
        ("protocol-2 capabilities while a legacy job exists", "session/capabilities/",
         CAPABILITIES_2),
        ("protocol-2 result while a legacy job exists", "session/result/" + t, MISSING),
    ]
    expected = {}
    steps = []

    def add_opens(cases):
        for name, command, reply in cases:
            steps.append({"kind": "open", "name": name, "command": command})
            expected[name] = reply

    add_opens(opens_without_engine)
    add_opens(opens_with_session_engine)
    session = media[SESSION_FILE]
    steps.append({"kind": "session_preview", "name": "protocol-2 preview of " + SESSION_FILE,
                  "port": port, "resource": session["id"], "container": "matroska",
                  "size": session["size"],
                  "runs": [{"token": token(10 + i), "time_ms": time_ms}
                           for i, time_ms in enumerate(SESSION_TIMES_MS)]})
    legacy = media[LEGACY_FILE]
    steps.append({"kind": "legacy_preview", "name": "protocol-1 preview of " + LEGACY_FILE,
                  "port": port, "resource": legacy["id"], "container": "mov",
                  "token": token(20), "time_ms": LEGACY_TIME_MS})
    add_opens(opens_with_legacy_job)
    return steps, expected


def client_plan_steps(work, media, media_dir):
    return [
        {"kind": "module_preview", "name": "previews through the installed client module",
         "video": media[SESSION_FILE]["path"], "times_ms": MODULE_TIMES_MS},
        {"kind": "demo", "name": "demo seek bar dragged over " + SEEKBAR_FILE,
         "addon": DEMO_DRIVE_ID, "timeout_s": 150,
         "args": {"video": os.path.realpath(os.path.join(media_dir, SEEKBAR_FILE)),
                  "drag": "%d:%d" % (DRAG["from_ms"], DRAG["to_ms"]), "rate": DRAG["rate"],
                  "seconds": DRAG["seconds"],
                  "report": os.path.join(work, "demo-report.json"),
                  "screenshot": os.path.join(work, DEMO_SCREENSHOT)}},
        {"kind": "demo", "check": "hdr", "name": "demo showing the HDR10 clip " + HDR_FILE,
         "addon": DEMO_DRIVE_ID, "timeout_s": 120,
         "args": {"video": os.path.realpath(os.path.join(media_dir, HDR_FILE)),
                  "drag": "0:0", "rate": 2, "seconds": 1,
                  "report": os.path.join(work, "demo-hdr-report.json"),
                  "screenshot": os.path.join(work, HDR_SCREENSHOT)}},
    ]
