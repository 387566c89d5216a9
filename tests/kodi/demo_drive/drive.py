# SPDX-License-Identifier: GPL-2.0-or-later
# The real-Kodi test's hand on the demo (script.velmorin.preview.demo): runs the demo's
# seek bar over one video, moves the bar by itself, records what went on screen and when,
# takes a screenshot and writes a JSON report that tests/kodi/run_kodi_e2e.py checks.
#
#   RunScript(script.velmorin.preview.demodrive,video=<path>,report=<json path>,
#             drag=<from ms>:<to ms>[,rate=20][,seconds=2][,screenshot=<png path>])
#
# It moves the bar `rate` times a second for `seconds` from the first time to the second,
# lets go, waits for the picture of the last position, takes the screenshot, writes the
# report and closes.
import json
import os
import sys
import threading
import time

import xbmc
import xbmcaddon

DEMO_ID = "script.velmorin.preview.demo"
sys.path.insert(0, xbmcaddon.Addon(DEMO_ID).getAddonInfo("path"))

import seek_bar  # noqa: E402  (the demo's folder is on the path only now)
from velmorin_preview import MAX_TIME_MS, PreviewError  # noqa: E402

FINAL_WAIT_S = 30.0  # how long the last position's picture may take


class RecordingSeekBar(seek_bar.SeekBar):
    """The demo's seek bar that also keeps, for the report, every seek, every picture
    handed over and every picture put on screen. `seeks` and `handed` are guarded by
    the window's `lock`; `shown` is the window loop's own."""

    def __init__(self, *args):
        super().__init__(*args)  # no picture comes before the first seek
        self.shown = []  # what went on screen: dicts for the report
        self.seeks = []  # (monotonic time, position ms, sequence) of every seek
        self.handed = []  # (monotonic time, key-frame ms) of every picture handed over
        self.gui_s = 0.0  # how long the last picture's GUI calls took

    def on_picture(self, picture):
        with self.lock:
            self.handed.append((time.monotonic(), picture.time_ms))
        super().on_picture(picture)

    def move_to(self, position_ms, final=False):
        super().move_to(position_ms, final)
        with self.lock:
            self.seeks.append((time.monotonic(), self.position_ms, len(self.seeks) + 1))

    def show_picture(self, picture, path):
        began = time.monotonic()
        super().show_picture(picture, path)
        self.gui_s = round(time.monotonic() - began, 4)

    def present(self):
        shown = super().present()
        if shown is None:
            return None
        picture, arrived_at = shown
        entry = {"at": time.monotonic(), "gui_s": self.gui_s, "time_ms": picture.time_ms,
                 "position_ms": picture.position_ms, "sequence": picture.sequence,
                 "cached": picture.cached, "file": self.files[picture.time_ms],
                 "handed_over_age_s": round(picture.age_s, 4),
                 "run_s": round(picture.run_s, 4),
                 "age_s": round(picture.age_s + time.monotonic() - arrived_at, 4)}
        self.shown.append(entry)
        return entry


def measure_cold(client, resource, report):
    """The demo's first preview, of the cold video (the first one after opening it): its
    time on the client's clock and the add-on's own; its picture shows the last key
    frame, which gives the bar its length. Then one warm preview for comparison."""
    cold = client.preview(resource, MAX_TIME_MS)
    warm = client.preview(resource, cold.time_ms // 2)
    report["cold_preview"] = {"client_s": round(cold.elapsed_s, 4),
                              "addon_us": cold.stats.elapsed_us, "warm": cold.stats.warm,
                              "io_bytes": cold.stats.io_bytes, "io_reads": cold.stats.io_reads}
    report["warm_preview"] = {"client_s": round(warm.elapsed_s, 4),
                              "addon_us": warm.stats.elapsed_us, "warm": warm.stats.warm}
    report["duration_ms"] = cold.time_ms
    return cold.time_ms


def scripted_drag(window, monitor, args, report):
    """Moves the bar `rate` times a second for `seconds` from one time to another, lets go
    at the last one and waits for its picture; records what went on screen and when."""
    first_ms, last_ms = (int(value) for value in args["drag"].split(":"))
    rate, seconds = float(args.get("rate", 20)), float(args.get("seconds", 2))
    count = max(2, int(round(rate * seconds)))
    positions = [first_ms + (last_ms - first_ms) * index // (count - 1)
                 for index in range(count)]
    window.show()
    monitor.waitForAbort(1.0)  # let the dialog open before the clock starts
    began = time.monotonic()
    released = threading.Event()

    def hand():  # the user's hand: positions on time, whatever the screen is doing
        for index, position in enumerate(positions):
            pause = began + index / rate - time.monotonic()
            if pause > 0 and released.wait(pause):
                return
            window.move_to(position, final=index == len(positions) - 1)  # let go at the last
        released.set()

    threading.Thread(target=hand, name="demo-drag").start()
    final_by = began + len(positions) / rate + FINAL_WAIT_S
    final = None
    while final is None and time.monotonic() < final_by and not monitor.abortRequested():
        entry = window.present()
        if entry is not None and entry["sequence"] == len(positions):  # the last one
            final = entry
        else:
            # Never 0: Kodi's waitForAbort(0) waits for the abort without a time limit.
            monitor.waitForAbort(0.005)
    released.set()  # ends the hand early on an abort
    released_at = window.seeks[-1][0]
    release_sequence = window.seeks[-1][2]
    for entry in window.shown:
        entry["t_s"] = round(entry.pop("at") - began, 4)
    report["drag"] = {"rate": rate, "seconds": seconds, "positions_ms": positions,
                      "seek_times_s": [round(at - began, 4) for at, _, _ in window.seeks],
                      "released_s": round(released_at - began, 4),
                      "release_ms": positions[-1], "release_sequence": release_sequence}
    report["shown"] = window.shown
    report["handed_over"] = [[round(at - began, 4), time_ms] for at, time_ms in window.handed]
    report["final"] = final
    if final is not None:
        report["release_to_final_s"] = round(final["t_s"] - (released_at - began), 4)
    report["scrubber"] = {"jobs": window.scrubber.jobs, "hits": window.scrubber.hits,
                          "cached_pictures": len(window.scrubber.cache),
                          "cached_bytes": window.scrubber.cache.bytes}
    if "screenshot" in args:
        monitor.waitForAbort(1.5)  # let the last picture load and the dialog render
        report["screenshot"] = args["screenshot"]
        report["screenshot_taken"] = take_settled_screenshot(args["screenshot"], monitor)
    window.close()


def take_settled_screenshot(path, monitor, limit_s=30):
    """Screenshots until two in a row are the same (the picture has loaded and no fade is
    under way: a loaded machine draws later, not otherwise); the last one stays at path.
    True when the screen settled within limit_s."""
    previous = None
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline and not monitor.abortRequested():
        if not take_screenshot(path, monitor):
            return False
        with open(path, "rb") as shot:
            current = shot.read()
        if current == previous:
            return True
        previous = current
        monitor.waitForAbort(0.5)
    return False


def take_screenshot(path, monitor):
    """Kodi's own screenshot of what is on screen; True when the file is complete."""
    if os.path.exists(path):
        os.remove(path)
    xbmc.executebuiltin("TakeScreenshot(%s,sync)" % path)
    last_size, deadline = -1, time.monotonic() + 15
    while time.monotonic() < deadline and not monitor.abortRequested():
        size = os.path.getsize(path) if os.path.exists(path) else -1
        if size > 0 and size == last_size:
            return True
        last_size = size
        monitor.waitForAbort(0.25)
    return False


def main():
    args = seek_bar.arguments()
    video = args["video"]
    report = {"video": video, "error": None, "screen": [seek_bar.SCREEN_W, seek_bar.SCREEN_H],
              "picture_rect": list(seek_bar.PICTURE)}
    try:
        seek_bar.show_seek_bar(
            video, xbmc.Monitor(), window_class=RecordingSeekBar,
            length_of=lambda client, resource: measure_cold(client, resource, report),
            drive=lambda window, monitor: scripted_drag(window, monitor, args, report))
    except (PreviewError, ValueError, OSError) as error:  # recorded for the test to show
        report["error"] = "%s: %s" % (type(error).__name__, error)
        seek_bar.log(report["error"], xbmc.LOGERROR)
    finally:
        with open(args["report"] + ".tmp", "w") as out:
            json.dump(report, out, indent=1)
        os.replace(args["report"] + ".tmp", args["report"])


main()
