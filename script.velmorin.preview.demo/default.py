# SPDX-License-Identifier: GPL-2.0-or-later
# A seek bar with live previews of one video, made through script.module.velmorin.preview.
#
# Run it from Kodi's add-on list (it asks for a video), or with arguments:
#   RunScript(script.velmorin.preview.demo,video=<path>[,report=<json path>]
#             [,drag=<from ms>:<to ms>[,rate=20][,seconds=2]][,screenshot=<png path>])
# With drag= it moves the bar by itself (rate positions a second for `seconds`, from the
# first time to the second, then lets go), waits for the picture of the last position,
# takes the screenshot, writes the report and closes: the real-Kodi test uses this.
# Otherwise it stays until Back is pressed.
import json
import os
import shutil
import struct
import sys
import threading
import time
import zlib

import xbmc
import xbmcaddon
import xbmcgui
import xbmcvfs

from velmorin_preview import (MAX_TIME_MS, Client, PreviewError, RangeServer, Scrubber,
                              container_of)

ADDON = xbmcaddon.Addon()
SCREEN_W, SCREEN_H = 1280, 720
PICTURE = (256, 40, 768, 432)          # x, y, w, h of the preview (16:9)
BAR = (140, 560, 1000, 8)              # the seek bar's track
KNOB = 28
STEP_MS, BIG_STEP_MS = 10000, 60000
COLOURS = {"panel": (24, 28, 40), "track": (74, 86, 104), "knob": (250, 190, 70),
           "frame": (8, 14, 28)}
ACTION_LEFT, ACTION_RIGHT, ACTION_UP, ACTION_DOWN = 1, 2, 3, 4
ACTION_PREVIOUS_MENU, ACTION_NAV_BACK = 10, 92
FINAL_WAIT_S = 30.0  # scripted mode: how long the last position's picture may take


def text(string_id, *values):
    template = ADDON.getLocalizedString(string_id)
    return template % values if values else template


def log(message, level=xbmc.LOGINFO):
    xbmc.log("[script.velmorin.preview.demo] %s" % message, level)


def arguments():
    found = {}
    for item in sys.argv[1:]:
        key, _, value = item.partition("=")
        found[key.strip()] = value.strip()
    return found


def clock(ms):
    seconds = ms // 1000
    return "%d:%02d:%02d.%03d" % (seconds // 3600, seconds // 60 % 60, seconds % 60, ms % 1000)


def solid_png(path, colour):
    """A tiny one-colour PNG for the panel, the track and the knob."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    rows = b"".join(b"\x00" + bytes(colour) * 4 for _ in range(4))
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0,
                                                                    0, 0))
                  + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class Source:
    """The video on the loopback server: a local file directly, any other Kodi path
    through an xbmcvfs.File that close() closes."""

    def __init__(self, server, video):
        self.handle = None
        local = xbmcvfs.translatePath(video)
        container = container_of(video)
        if os.path.isfile(local):
            self.resource = server.add(local, container=container)
            return
        self.handle = xbmcvfs.File(video)
        lock = threading.Lock()

        def read(offset, length):
            with lock:
                self.handle.seek(offset, 0)
                return bytes(self.handle.readBytes(length))
        self.resource = server.add(read, size=self.handle.size(), container=container)

    def close(self):
        if self.handle is not None:
            self.handle.close()
            self.handle = None


class SeekBar(xbmcgui.WindowDialog):
    """The preview above a seek bar. move_to() only records the position and hands it to
    the scrubber (no GUI call: those wait for Kodi's render thread); present(), on the
    thread that runs the window's loop, moves the knob and puts the newest picture on
    screen. Pictures arrive on the scrubber's thread. `latest` (the newest picture not yet
    shown), `position_ms` and `seeks` are guarded by `lock`."""

    def __init__(self, folder, duration_ms, scrubber_factory):
        super().__init__()
        self.folder = folder
        self.duration_ms = max(1, duration_ms)
        self.position_ms = 0
        self.knob_at = None  # the position the knob shows; the window loop's own
        self.closed = False
        self.lock = threading.Lock()
        self.latest = None
        self.arrived = threading.Event()
        self.shown = []  # what went on screen: dicts for the report
        self.seeks = []  # (monotonic time, position ms, sequence) of every seek
        self.handed = []  # (monotonic time, key-frame ms) of every picture handed over
        self.files = {}  # key-frame ms -> JPEG file of it
        paths = {}
        for name, colour in COLOURS.items():
            paths[name] = os.path.join(folder, "%s.png" % name)
            solid_png(paths[name], colour)
        x, y, w, h = PICTURE
        self.addControl(xbmcgui.ControlImage(0, 0, SCREEN_W, SCREEN_H, paths["panel"]))
        self.addControl(xbmcgui.ControlImage(x - 4, y - 4, w + 8, h + 8, paths["frame"]))
        self.picture = xbmcgui.ControlImage(x, y, w, h, "", aspectRatio=0)
        self.addControl(self.picture)
        self.caption = xbmcgui.ControlLabel(x, y + h + 14, w, 30, text(32003),
                                            textColor="0xFFFFFFFF", alignment=0x00000002)
        self.addControl(self.caption)
        bx, by, bw, bh = BAR
        self.addControl(xbmcgui.ControlImage(bx, by, bw, bh, paths["track"]))
        self.knob = xbmcgui.ControlImage(bx - KNOB // 2, by + bh // 2 - KNOB // 2, KNOB, KNOB,
                                         paths["knob"])
        self.addControl(self.knob)
        self.addControl(xbmcgui.ControlLabel(bx, by + 40, bw, 24, text(32007), font="font12",
                                             textColor="0xFFAAAAAA", alignment=0x00000002))
        self.scrubber = scrubber_factory(self.on_picture)

    # --- the scrubber's thread
    def on_picture(self, picture):
        with self.lock:
            self.latest = (picture, time.monotonic())
            self.handed.append((self.latest[1], picture.time_ms))
        self.arrived.set()

    # --- any thread
    def move_to(self, position_ms, final=False):
        with self.lock:
            self.position_ms = min(max(0, int(position_ms)), self.duration_ms)
            self.scrubber.seek(self.position_ms, final)
            self.seeks.append((time.monotonic(), self.position_ms, len(self.seeks) + 1))

    # --- the window's thread
    def present(self):
        """Puts the newest picture that arrived on screen, or else moves the knob to the
        position; returns the picture's entry or None. Every GUI call waits for Kodi's
        render thread (a frame or more on a busy machine), so each round makes two."""
        with self.lock:
            latest, self.latest = self.latest, None
            position = self.position_ms
            self.arrived.clear()
        if latest is None:
            if position != self.knob_at:
                bx, by, bw, bh = BAR
                self.knob.setPosition(bx + bw * position // self.duration_ms - KNOB // 2,
                                      by + bh // 2 - KNOB // 2)
                self.caption.setLabel(text(32004, clock(position)))
                self.knob_at = position
            return None
        picture, arrived_at = latest
        path = self.files.get(picture.time_ms)
        if path is None:
            path = os.path.join(self.folder, "key_%d.jpg" % picture.time_ms)
            with open(path, "wb") as out:
                out.write(picture.jpeg)
            self.files[picture.time_ms] = path
        gui_began = time.monotonic()
        self.picture.setImage(path, False)
        self.caption.setLabel(text(32005, clock(picture.time_ms), clock(picture.position_ms)))
        entry = {"at": time.monotonic(), "gui_s": round(time.monotonic() - gui_began, 4), "time_ms": picture.time_ms,
                 "position_ms": picture.position_ms, "sequence": picture.sequence,
                 "cached": picture.cached, "file": path,
                 "handed_over_age_s": round(picture.age_s, 4),
                 "run_s": round(picture.run_s, 4),
                 "age_s": round(picture.age_s + time.monotonic() - arrived_at, 4)}
        self.shown.append(entry)
        return entry

    def onAction(self, action):
        steps = {ACTION_LEFT: -STEP_MS, ACTION_RIGHT: STEP_MS, ACTION_DOWN: -BIG_STEP_MS,
                 ACTION_UP: BIG_STEP_MS}
        if action.getId() in (ACTION_PREVIOUS_MENU, ACTION_NAV_BACK):
            self.closed = True
            self.close()
        elif action.getId() in steps:
            self.move_to(self.position_ms + steps[action.getId()])


def interactive(window, monitor):
    """Back closes it; the window's loop puts each picture on screen as it comes."""
    window.show()
    window.move_to(0)
    while not window.closed and not monitor.abortRequested():
        window.present()
        monitor.waitForAbort(0.01)
    window.close()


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
        report["screenshot_taken"] = take_screenshot(args["screenshot"], monitor)
    window.close()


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


def measure_cold(client, resource, report):
    """One preview of the cold video (the first one after opening it): its time on the
    client's clock and the add-on's own; its picture shows the last key frame, which
    gives the bar its length. Then one warm preview for comparison."""
    cold = client.preview(resource, MAX_TIME_MS)
    warm = client.preview(resource, cold.time_ms // 2)
    report["cold_preview"] = {"client_s": round(cold.elapsed_s, 4),
                              "addon_us": cold.stats.elapsed_us, "warm": cold.stats.warm,
                              "io_bytes": cold.stats.io_bytes, "io_reads": cold.stats.io_reads}
    report["warm_preview"] = {"client_s": round(warm.elapsed_s, 4),
                              "addon_us": warm.stats.elapsed_us, "warm": warm.stats.warm}
    return cold.time_ms


def main():
    args = arguments()
    monitor = xbmc.Monitor()
    video = args.get("video") or xbmcgui.Dialog().browse(1, text(32001), "video")
    if not video:
        return
    report = {"video": video, "error": None, "screen": [SCREEN_W, SCREEN_H],
              "picture_rect": list(PICTURE)}
    folder = xbmcvfs.translatePath("special://temp/velmorin-preview-demo")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder, exist_ok=True)
    server = RangeServer()
    source, window = None, None
    progress = xbmcgui.DialogProgressBG()
    log("seek bar over %s" % video, xbmc.LOGDEBUG)
    try:
        if container_of(video) is None:
            raise ValueError(text(32002, video))
        progress.create(text(32000), text(32003))
        source = Source(server, video)
        client = Client(server=server)
        duration_ms = measure_cold(client, source.resource, report)
        report["duration_ms"] = duration_ms
        progress.close()
        progress = None
        window = SeekBar(folder, duration_ms, lambda on_picture: Scrubber(
            client, source.resource, on_picture, monitor=monitor))
        if "drag" in args:
            scripted_drag(window, monitor, args, report)
        else:
            interactive(window, monitor)
    except (PreviewError, ValueError, OSError) as error:  # shown to the user, recorded
        report["error"] = "%s: %s" % (type(error).__name__, error)
        log(report["error"], xbmc.LOGERROR)
        if "report" not in args:
            xbmcgui.Dialog().ok(text(32000), text(32008, error))
    finally:
        if progress is not None:
            progress.close()
        if window is not None:
            window.scrubber.stop()
            del window
        server.stop()
        if source is not None:
            source.close()
        if "report" in args:
            with open(args["report"] + ".tmp", "w") as out:
                json.dump(report, out, indent=1)
            os.replace(args["report"] + ".tmp", args["report"])
        shutil.rmtree(folder, ignore_errors=True)


main()
