# SPDX-License-Identifier: GPL-2.0-or-later
# A strip of preview pictures of one video, made through script.module.velmorin.preview.
#
# Run it from Kodi's add-on list (it asks for a video), or with arguments:
#   RunScript(script.velmorin.preview.demo,video=<path>[,tiles=5][,report=<json path>]
#             [,screenshot=<png path>])
# With screenshot= it takes a screenshot of the strip, writes the report and closes by
# itself (the real-Kodi test uses this); otherwise it stays until Back is pressed.
import json
import os
import sys
import threading
import struct
import time
import zlib

import xbmc
import xbmcgui
import xbmcvfs

from velmorin_preview import Client, PreviewError, RangeServer, container_of

LAST_FRAME_MS = 604800000  # the largest time: the add-on answers with the last key frame
SCREEN_W, SCREEN_H = 1280, 720
TILE_W, TILE_H, GAP = 224, 126, 16
PANEL_COLOUR = (24, 28, 40)
ACTION_PREVIOUS_MENU, ACTION_NAV_BACK = 10, 92


def arguments():
    found = {}
    for item in sys.argv[1:]:
        key, _, value = item.partition("=")
        found[key.strip()] = value.strip()
    return found


def solid_png(path, colour):
    """A tiny one-colour PNG, used as the panel's background."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    rows = b"".join(b"\x00" + bytes(colour) * 4 for _ in range(4))
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0,
                                                                    0, 0))
                  + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def add_source(server, video):
    """Serves a local file directly; any other Kodi path through xbmcvfs reads."""
    local = xbmcvfs.translatePath(video)
    container = container_of(video)
    if os.path.isfile(local):
        return server.add(local, container=container)
    handle = xbmcvfs.File(video)
    lock = threading.Lock()

    def read(offset, length):
        with lock:
            handle.seek(offset, 0)
            return bytes(handle.readBytes(length))
    return server.add(read, size=handle.size(), container=container)


def clock(ms):
    seconds = ms // 1000
    return "%d:%02d:%02d.%03d" % (seconds // 3600, seconds // 60 % 60, seconds % 60, ms % 1000)


def make_previews(client, resource, tiles, monitor):
    stop = monitor.abortRequested
    last = client.preview(resource, LAST_FRAME_MS, should_stop=stop).time_ms
    times = [last * index // max(1, tiles - 1) for index in range(tiles)]
    made = []
    for requested in times:
        began = time.monotonic()
        try:
            picture = client.preview(resource, requested, should_stop=stop)
            made.append({"requested_ms": requested, "shown_ms": picture.time_ms,
                         "jpeg": picture.jpeg, "warm": picture.stats.warm,
                         "client_ms": round((time.monotonic() - began) * 1000, 1),
                         "addon_us": picture.stats.elapsed_us})
        except PreviewError as error:
            made.append({"requested_ms": requested, "error": "%s: %s"
                         % (type(error).__name__, error)})
    return made


class Strip(xbmcgui.WindowDialog):
    def onAction(self, action):
        if action.getId() in (ACTION_PREVIOUS_MENU, ACTION_NAV_BACK):
            self.close()


def build_strip(title, made, folder):
    window = Strip()
    count = len(made)
    strip_w = count * TILE_W + (count - 1) * GAP
    left, top = (SCREEN_W - strip_w) // 2, 250
    panel = os.path.join(folder, "panel.png")
    solid_png(panel, PANEL_COLOUR)
    window.addControl(xbmcgui.ControlImage(left - 16, top - 70, strip_w + 32, TILE_H + 140,
                                           panel))
    window.addControl(xbmcgui.ControlLabel(left, top - 56, strip_w, 30, title,
                                           textColor="0xFFFFFFFF"))
    stamp = "%d" % (time.time() * 1000)
    for index, tile in enumerate(made):
        x = left + index * (TILE_W + GAP)
        tile["rect"] = [x, top, TILE_W, TILE_H]
        if "jpeg" in tile:
            path = os.path.join(folder, "tile_%s_%d.jpg" % (stamp, index))
            with open(path, "wb") as out:
                out.write(tile.pop("jpeg"))
            tile["file"] = path
            window.addControl(xbmcgui.ControlImage(x, top, TILE_W, TILE_H, path,
                                                   aspectRatio=2))
            text = "%s  (%s)" % (clock(tile["shown_ms"]), "warm" if tile["warm"] else "cold")
        else:
            text = "no picture"
        window.addControl(xbmcgui.ControlLabel(x, top + TILE_H + 8, TILE_W, 24, text,
                                               font="font12", textColor="0xFFDDDDDD",
                                               alignment=0x00000002))
    return window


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
    args = arguments()
    monitor = xbmc.Monitor()
    video = args.get("video") or xbmcgui.Dialog().browse(1, "Video for previews", "video")
    if not video:
        return
    report = {"video": video, "tiles": [], "error": None}
    folder = xbmcvfs.translatePath("special://temp/velmorin-preview-demo")
    os.makedirs(folder, exist_ok=True)
    server = RangeServer()
    try:
        if container_of(video) is None:
            raise ValueError("not a Matroska or MP4 file: %s" % video)
        resource = add_source(server, video)
        made = make_previews(Client(server=server), resource, int(args.get("tiles", 5)),
                             monitor)
        window = build_strip("Previews of %s" % os.path.basename(video), made, folder)
        report["tiles"] = made
        report["screen"] = [SCREEN_W, SCREEN_H]
        if "screenshot" in args:
            window.show()
            monitor.waitForAbort(2.0)  # let the pictures load and the dialog render
            report["screenshot"] = args["screenshot"]
            report["screenshot_taken"] = take_screenshot(args["screenshot"], monitor)
            window.close()
        else:
            window.doModal()
        del window
    except Exception as error:  # shown to the user, recorded for the test
        report["error"] = "%s: %s" % (type(error).__name__, error)
        if "report" not in args:
            xbmcgui.Dialog().ok("Velmorin preview demo", report["error"])
    finally:
        server.stop()
        if "report" in args:
            with open(args["report"] + ".tmp", "w") as out:
                json.dump(report, out, indent=1)
            os.replace(args["report"] + ".tmp", args["report"])


main()
