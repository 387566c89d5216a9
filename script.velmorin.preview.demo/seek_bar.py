# SPDX-License-Identifier: GPL-2.0-or-later
# A seek bar with live previews of one video, made through script.module.velmorin.preview.
#
# Run it from Kodi's add-on list (it asks for a video), or as
#   RunScript(script.velmorin.preview.demo,video=<path>)
# It stays until Back is pressed. show_seek_bar() is the whole demo for one video; the
# real-Kodi test drives it through that with its own hand, window and first preview.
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

DEMO_ID = "script.velmorin.preview.demo"
ADDON = xbmcaddon.Addon(DEMO_ID)  # named: another add-on may import this module
SCREEN_W, SCREEN_H = 1280, 720
PICTURE = (256, 40, 768, 432)          # x, y, w, h of the preview (16:9)
BAR = (140, 560, 1000, 8)              # the seek bar's track
KNOB = 28
STEP_MS, BIG_STEP_MS = 10000, 60000
COLOURS = {"panel": (24, 28, 40), "track": (74, 86, 104), "knob": (250, 190, 70),
           "frame": (8, 14, 28)}
ACTION_LEFT, ACTION_RIGHT, ACTION_UP, ACTION_DOWN = 1, 2, 3, 4
ACTION_PREVIOUS_MENU, ACTION_NAV_BACK = 10, 92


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
    shown, with the monotonic time it arrived) and `position_ms` are guarded by `lock`."""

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
        self.arrived.set()

    # --- any thread
    def move_to(self, position_ms, final=False):
        with self.lock:
            self.position_ms = min(max(0, int(position_ms)), self.duration_ms)
            self.scrubber.seek(self.position_ms, final)

    # --- the window's thread
    def present(self):
        """Puts the newest picture that arrived on screen, or else moves the knob to the
        position; returns the (picture, monotonic arrival time) it showed, or None. Every
        GUI call waits for Kodi's render thread (a frame or more on a busy machine), so
        each round makes two."""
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
        picture = latest[0]
        path = self.files.get(picture.time_ms)
        if path is None:
            path = os.path.join(self.folder, "key_%d.jpg" % picture.time_ms)
            with open(path, "wb") as out:
                out.write(picture.jpeg)
            self.files[picture.time_ms] = path
        self.show_picture(picture, path)
        return latest

    def show_picture(self, picture, path):
        """The picture in its frame and its time under it: two GUI calls."""
        self.picture.setImage(path, False)
        self.caption.setLabel(text(32005, clock(picture.time_ms), clock(picture.position_ms)))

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


def bar_length(client, resource):
    """The bar's length: the time of the video's last key frame, which the preview of the
    largest time shows (the first preview of the cold video)."""
    return client.preview(resource, MAX_TIME_MS).time_ms


def show_seek_bar(video, monitor, window_class=SeekBar, length_of=bar_length,
                  drive=interactive):
    """Serves video, makes a window_class over the length_of(client, resource) it finds and
    hands it to drive(window, monitor); cleans up after. Raises PreviewError, ValueError
    or OSError with what the user should be told."""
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
        duration_ms = length_of(client, source.resource)
        progress.close()
        progress = None
        window = window_class(folder, duration_ms, lambda on_picture: Scrubber(
            client, source.resource, on_picture, monitor=monitor))
        drive(window, monitor)
    finally:
        if progress is not None:
            progress.close()
        if window is not None:
            window.scrubber.stop()
            del window
        server.stop()
        if source is not None:
            source.close()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    monitor = xbmc.Monitor()
    video = arguments().get("video") or xbmcgui.Dialog().browse(1, text(32001), "video")
    if not video:
        return
    try:
        show_seek_bar(video, monitor)
    except (PreviewError, ValueError, OSError) as error:
        log("%s: %s" % (type(error).__name__, error), xbmc.LOGERROR)
        xbmcgui.Dialog().ok(text(32000), text(32008, error))
