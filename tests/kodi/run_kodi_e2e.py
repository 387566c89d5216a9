#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""End-to-end test of the preview add-on inside a real, headless Kodi.

Installs Kodi if needed, builds a fresh Kodi home with our add-on (its x86-64 zip,
unpacked into addons/ as Kodi's "Install from zip file" does) and the driver service
add-on (tests/kodi/driver), both enabled, serves the test media over a loopback HTTP
server with byte ranges, runs Kodi under xvfb-run until the driver has written its
record and quit Kodi, then checks every reply and Kodi's log.

Exit codes: 0 passed, 1 failed, 77 skipped (Kodi could not be installed or run here).
Python 3 standard library only.
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import zipfile

SKIP = 77
ADDON_ID = "vfs.velmorin.preview"
ADDON_LIBRARY = "lib%s.so" % ADDON_ID
DRIVER_ID = "service.velmorin.e2edriver"
SCHEME = "velmorinpreviewqueltaarch64://"
APT_INSTALL = ["apt-get", "install", "-y", "-t", "bookworm", "--no-install-recommends",
               "-o", "DPkg::Lock::Timeout=300", "kodi", "xvfb", "xauth"]

CAPABILITIES_1 = (b'{"protocol":1,"session_protocol":2,"codecs":["h264","hevc"],'
                  b'"max_width":384,"max_height":216,"experimental":true}\n')
CAPABILITIES_2 = (b'{"protocol":2,"persistent":true,"indexed_io":true,"prepare":true,'
                  b'"index_lease":true,"experimental":true}\n')
INVALID, MISSING = b"invalid\n", b"missing\n"
STATS_KEYS = ["warm", "decoder_warm", "generation", "elapsed_us", "open_us", "seek_us",
              "packet_us", "decode_us", "image_us", "io_us", "io_bytes", "io_reads",
              "index_entries", "actual_ms", "candidates", "phase", "failure"]

# The media: 320x180 H.264, 20 s, a key frame every 2 s (tests/media/make_test_media.sh).
SESSION_FILE, LEGACY_FILE = "h264_small.mkv", "h264_small.mp4"
PICTURE_SIZE = (320, 180)
KEY_FRAME_MS, DURATION_MS = 2000, 20000
SESSION_TIMES_MS = [5000, 9000]
LEGACY_TIME_MS = 5000

# The add-on database of Kodi 20 (Addons33.db), as Kodi itself creates it. With the rows
# for our two add-ons present before the first start, Kodi enables them at once; without
# them it registers hand-copied add-ons as disabled.
ADDON_DB_NAME = "Addons33.db"
ADDON_DB_SCHEMA = """
CREATE TABLE version (idVersion integer, iCompressCount integer);
CREATE TABLE addons (id INTEGER PRIMARY KEY,metadata BLOB,addonID TEXT NOT NULL,
  version TEXT NOT NULL,name TEXT NOT NULL,summary TEXT NOT NULL,news TEXT NOT NULL,
  description TEXT NOT NULL);
CREATE TABLE repo (id integer primary key, addonID text,checksum text, lastcheck text,
  version text, nextcheck TEXT);
CREATE TABLE addonlinkrepo (idRepo integer, idAddon integer);
CREATE TABLE update_rules (id integer primary key, addonID TEXT, updateRule INTEGER);
CREATE TABLE package (id integer primary key, addonID text, filename text, hash text);
CREATE TABLE installed (id INTEGER PRIMARY KEY, addonID TEXT UNIQUE, enabled BOOLEAN,
  installDate TEXT, lastUpdated TEXT, lastUsed TEXT, origin TEXT NOT NULL DEFAULT '',
  disabledReason INTEGER NOT NULL DEFAULT 0);
CREATE INDEX idxAddons ON addons(addonID);
CREATE UNIQUE INDEX ix_addonlinkrepo_1 ON addonlinkrepo ( idAddon, idRepo );
CREATE UNIQUE INDEX ix_addonlinkrepo_2 ON addonlinkrepo ( idRepo, idAddon );
CREATE UNIQUE INDEX idxUpdate_rules ON update_rules(addonID, updateRule);
CREATE UNIQUE INDEX idxPackage ON package(filename);
INSERT INTO version VALUES (33, 0);
"""


class Skip(Exception):
    pass


def log(message):
    print("kodi-e2e: " + message, flush=True)


# --------------------------------------------------------------------------------------
# Kodi on the machine
# --------------------------------------------------------------------------------------
def kodi_present():
    return all(shutil.which(tool) for tool in ("kodi", "xvfb-run", "xauth"))


def dpkg_version(package):
    try:
        done = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                              capture_output=True, text=True)
    except OSError:
        return ""
    return done.stdout.strip() if done.returncode == 0 else ""


def ensure_kodi():
    """Installs Kodi 20 from Debian 12 when it is missing; raises Skip when it cannot."""
    if kodi_present():
        return
    try:
        with open("/etc/debian_version") as release:
            debian = release.read().strip()
    except OSError:
        raise Skip("Kodi is not installed and this is not a Debian system")
    if not debian.startswith("12"):
        raise Skip("Kodi is not installed and the system is Debian %s, not 12" % debian)
    python = dpkg_version("python3")
    if not python.startswith("3.11."):
        raise Skip("Kodi is not installed and the system's python3 (%s) is no longer "
                   "Debian 12's" % (python or "none"))
    if os.geteuid() != 0:
        raise Skip("Kodi is not installed and installing it needs root")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    log("installing Kodi: " + " ".join(APT_INSTALL))
    began = time.monotonic()
    done = subprocess.run(APT_INSTALL, env=env, capture_output=True, text=True)
    if done.returncode != 0 and re.search(
            r"Unable to locate package|has no installation candidate|Failed to fetch|"
            r"404\s+Not Found", done.stdout + done.stderr):
        log("package lists look stale; running apt-get update")
        subprocess.run(["apt-get", "update"], env=env, capture_output=True, text=True)
        done = subprocess.run(APT_INSTALL, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        tail = "\n".join((done.stdout + done.stderr).strip().splitlines()[-8:])
        raise Skip("Kodi could not be installed (apt-get exit %d):\n%s"
                   % (done.returncode, tail))
    if not kodi_present():
        raise Skip("apt-get succeeded but kodi, xvfb-run or xauth is still missing")
    log("Kodi installed in %.1f s (package version %s)"
        % (time.monotonic() - began, dpkg_version("kodi")))


# --------------------------------------------------------------------------------------
# Kodi home with the two add-ons
# --------------------------------------------------------------------------------------
def install_addon_zip(zip_path, addons):
    """Unpacks the add-on's zip into <home>/addons/, as Kodi's "Install from zip file" does."""
    if not os.path.isfile(zip_path):
        raise RuntimeError("no add-on zip %s (is the add-on built?)" % zip_path)
    with zipfile.ZipFile(zip_path) as archive:
        archive.extractall(addons)
    for name in ("addon.xml", ADDON_LIBRARY):
        if not os.path.isfile(os.path.join(addons, ADDON_ID, name)):
            raise RuntimeError("%s holds no %s/%s" % (zip_path, ADDON_ID, name))


def enable_addons(home, addon_ids):
    """Enters the add-ons as installed and enabled in Kodi's add-on database, which is
    made first when the home has none yet."""
    database = os.path.join(home, "userdata", "Database")
    os.makedirs(database, exist_ok=True)
    path = os.path.join(database, ADDON_DB_NAME)
    fresh = not os.path.exists(path)
    connection = sqlite3.connect(path)
    try:
        if fresh:
            connection.executescript(ADDON_DB_SCHEMA)
        now = time.strftime("%Y-%m-%d %H:%M:%S")
        connection.executemany(
            "INSERT INTO installed (addonID, enabled, installDate) VALUES (?, 1, ?)",
            [(addon_id, now) for addon_id in addon_ids])
        connection.commit()
    finally:
        connection.close()


def make_kodi_home(home, addon_zip, driver_dir):
    addons = os.path.join(home, "addons")
    os.makedirs(addons)
    install_addon_zip(addon_zip, addons)
    shutil.copytree(driver_dir, os.path.join(addons, DRIVER_ID),
                    ignore=shutil.ignore_patterns("__pycache__"))
    enable_addons(home, [ADDON_ID, DRIVER_ID])
    # Debug logging: Kodi then logs the loading of binary add-ons, which the checks use.
    with open(os.path.join(home, "userdata", "advancedsettings.xml"), "w") as settings:
        settings.write('<advancedsettings version="1.0"><loglevel>1</loglevel>'
                       '</advancedsettings>\n')


# --------------------------------------------------------------------------------------
# Loopback media server with byte ranges
# --------------------------------------------------------------------------------------
def parse_range(value, size):
    """Returns (first, last) for a single byte range, "unsatisfiable", or None to ignore."""
    match = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", value)
    if not match or (match.group(1) == "" and match.group(2) == ""):
        return None
    if match.group(1) == "":
        length = int(match.group(2))
        if length == 0:
            return "unsatisfiable"
        return max(0, size - length), size - 1
    first = int(match.group(1))
    last = size - 1 if match.group(2) == "" else min(int(match.group(2)), size - 1)
    if first >= size or first > last:
        return "unsatisfiable"
    return first, last


class MediaHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.serve(send_body=False)

    def do_GET(self):
        self.serve(send_body=True)

    def serve(self, send_body):
        resource = self.path.lstrip("/")
        path = self.server.resources.get(resource)
        entry = {"method": self.command, "resource": resource,
                 "range": self.headers.get("Range"), "sent": 0}
        if path is None:
            entry["status"] = 404
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            self.server.record(entry)
            return
        size = os.path.getsize(path)
        first, last, status = 0, size - 1, 200
        if entry["range"] is not None:
            wanted = parse_range(entry["range"], size)
            if wanted == "unsatisfiable":
                entry["status"] = 416
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                self.server.record(entry)
                return
            if wanted is not None:
                (first, last), status = wanted, 206
        entry["status"] = status
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(last - first + 1))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        self.end_headers()
        if send_body:
            try:
                with open(path, "rb") as media:
                    media.seek(first)
                    left = last - first + 1
                    while left > 0:
                        chunk = media.read(min(65536, left))
                        if not chunk:
                            break
                        self.wfile.write(chunk)
                        entry["sent"] += len(chunk)
                        left -= len(chunk)
            except (BrokenPipeError, ConnectionResetError):
                entry["aborted"] = True
                self.close_connection = True
        self.server.record(entry)


class MediaServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, resources):
        super().__init__(("127.0.0.1", 0), MediaHandler)
        self.resources = resources
        self.requests = []
        self.lock = threading.Lock()

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)

    def requests_for(self, resource):
        with self.lock:
            return [entry for entry in self.requests if entry["resource"] == resource]


def resource_id(name):
    return hashlib.md5(name.encode("utf-8")).hexdigest()


# --------------------------------------------------------------------------------------
# The plan the driver runs, with the expected replies of the single opens
# --------------------------------------------------------------------------------------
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


# --------------------------------------------------------------------------------------
# Checks
# --------------------------------------------------------------------------------------
class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def reply_of(call):
    return base64.b64decode(call["reply_b64"])


def show(data, limit=160):
    text = repr(data[:limit])
    return text + ("... (%d bytes)" % len(data) if len(data) > limit else "")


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


def check_preview(data):
    """Checks a preview result; returns its time in milliseconds and the JPEG size."""
    match = re.match(rb"VLP1\n(0|[1-9][0-9]*)\n", data)
    expect(match, "not a preview result: " + show(data))
    picture = data[match.end():]
    expect(100 <= len(picture) <= 524288, "JPEG of %d bytes" % len(picture))
    size = jpeg_size(picture)
    expect(size == PICTURE_SIZE, "picture is %dx%d, expected %dx%d" % (size + PICTURE_SIZE))
    return int(match.group(1)), len(picture)


def check_stats(data):
    text = data.decode("utf-8", "replace")
    expect(text.endswith('"}\n') and " " not in text, "stats document: " + show(data))
    document = json.loads(text)
    expect(list(document) == STATS_KEYS, "stats members: %s" % list(document))
    return document


def calls_by_label(step):
    found = {}
    for call in step.get("calls", []):
        found.setdefault(call["label"], []).append(call)
    return found


def check_session_preview(step, plan_step, server):
    calls = calls_by_label(step)
    expect(len(calls.get("start", [])) == len(plan_step["runs"]),
           "the driver did not reach every start")
    generation, notes, io_reads, io_bytes = None, [], 0, 0
    for index, run in enumerate(plan_step["runs"]):
        start, result, stats = calls["start"][index], calls["result"][index], calls["stats"][index]
        expect(reply_of(start) == b"accepted\n", "start at %d ms: %s"
               % (run["time_ms"], show(reply_of(start))))
        actual_ms, jpeg_bytes = check_preview(reply_of(result))
        wanted_ms = run["time_ms"] // KEY_FRAME_MS * KEY_FRAME_MS
        expect(actual_ms == wanted_ms, "picture at %d ms for %d ms; the key frame at or before "
               "it is at %d ms" % (actual_ms, run["time_ms"], wanted_ms))
        document = check_stats(reply_of(stats))
        expect(document["phase"] == "image" and document["failure"] == "none",
               "stats of a good run: %s" % document)
        expect(document["actual_ms"] == actual_ms, "stats actual_ms %s, picture at %d ms"
               % (document["actual_ms"], actual_ms))
        expect(document["generation"] >= 1, "generation %s" % document["generation"])
        if index == 0:
            expect(not document["warm"], "the first run found warm media: %s" % document)
            generation = document["generation"]
        else:
            expect(document["warm"] and document["open_us"] == 0,
                   "a start on the open media did not reuse it: %s" % document)
            expect(document["generation"] == generation, "generation changed from %d to %d"
                   % (generation, document["generation"]))
        io_reads += document["io_reads"]
        io_bytes += document["io_bytes"]
        notes.append("%d ms -> %d ms, %d-byte JPEG, %d polls, %.0f ms to result, warm=%s, "
                     "elapsed_us=%d, io_reads=%d, io_bytes=%d"
                     % (run["time_ms"], actual_ms, jpeg_bytes, result["polls"], result["ms"],
                        document["warm"], document["elapsed_us"], document["io_reads"],
                        document["io_bytes"]))
    expect(reply_of(calls["lease"][0]) == b"retained\n",
           "lease/R/%d: %s" % (generation, show(reply_of(calls["lease"][0]))))
    expect(reply_of(calls["close"][0]) == b"closing\n",
           "close: %s" % show(reply_of(calls["close"][0])))
    expect(reply_of(calls["result_after_close"][0]) == MISSING,
           "result after close: %s" % show(reply_of(calls["result_after_close"][0])))
    requests = server.requests_for(plan_step["resource"])
    open_ended = [entry["range"] for entry in requests
                  if not re.fullmatch(r"bytes=\d+-\d+", entry["range"] or "")]
    expect(not open_ended, "session reads without an exact byte range: %s" % open_ended[:5])
    sent = sum(entry["sent"] for entry in requests)
    expect(io_reads == len(requests) and io_bytes == sent,
           "stats count %d reads / %d bytes, the server saw %d requests / %d bytes"
           % (io_reads, io_bytes, len(requests), sent))
    return notes


def check_legacy_preview(step, plan_step, server):
    calls = calls_by_label(step)
    start = reply_of(calls["start"][0])
    expect(start == b"accepted\n", "start: " + show(start))
    result = calls["result"][0]
    actual_ms, jpeg_bytes = check_preview(reply_of(result))
    expect(actual_ms % KEY_FRAME_MS == 0 and 0 <= actual_ms < DURATION_MS,
           "picture at %d ms is not a key frame of the file" % actual_ms)
    expect(reply_of(calls["release"][0]) == b"released\n",
           "release: " + show(reply_of(calls["release"][0])))
    expect(reply_of(calls["result_after_release"][0]) == MISSING,
           "result after release: " + show(reply_of(calls["result_after_release"][0])))
    requests = server.requests_for(plan_step["resource"])
    expect(requests and all(entry["status"] in (200, 206) for entry in requests),
           "media requests: %s" % requests[:5])
    return ["%d ms -> %d ms, %d-byte JPEG, %d polls, %.0f ms to result, %d HTTP requests"
            % (plan_step["time_ms"], actual_ms, jpeg_bytes, result["polls"], result["ms"],
               len(requests))]


def check_driver_result(result, steps, expected, server):
    failures, lines = [], []
    if result.get("error"):
        failures.append("driver error:\n" + result["error"])
    by_name = {step["name"]: step for step in result.get("steps", [])}
    for plan_step in steps:
        name = plan_step["name"]
        step = by_name.get(name)
        try:
            expect(step is not None, "the driver did not run it")
            expect(not step.get("error"), "driver error:\n%s" % step.get("error"))
            if plan_step["kind"] == "open":
                reply = reply_of(step["calls"][0])
                expect(reply == expected[name], "%s -> %s, expected %s"
                       % (plan_step["command"], show(reply), show(expected[name])))
                notes = []
            elif plan_step["kind"] == "session_preview":
                notes = check_session_preview(step, plan_step, server)
            else:
                notes = check_legacy_preview(step, plan_step, server)
            lines.append("PASS  " + name)
            lines.extend("        " + note for note in notes)
        except (Failure, KeyError, IndexError, ValueError) as error:
            lines.append("FAIL  %s: %s" % (name, error))
            failures.append(name)
            if step is not None and plan_step["kind"] != "open":
                for call in step.get("calls", []):
                    lines.append("        %s %s -> %s" % (call["label"], call["url"],
                                                          show(reply_of(call), 100)))
    return failures, lines


def check_kodi_log(text, exit_code, crash_logs):
    problems = []
    if exit_code != 0:
        problems.append("Kodi exited with %s" % exit_code)
    if crash_logs:
        problems.append("Kodi wrote crash reports: %s" % crash_logs)
    if not re.search(r"CAddonMgr::FindAddons: %s v\S+ installed" % re.escape(ADDON_ID), text):
        problems.append("Kodi did not register %s" % ADDON_ID)
    if re.search(r"incompatible", text, re.IGNORECASE):
        problems.append("Kodi reports an incompatible add-on")
    if not re.search(r"Loading: \S*/%s/%s" % (re.escape(ADDON_ID), re.escape(ADDON_LIBRARY)),
                     text):
        problems.append("Kodi never loaded %s" % ADDON_LIBRARY)
    if re.search(r"Couldn't create instance|returned bad status", text):
        problems.append("Kodi could not create a VFS instance of the add-on")
    if "Dll Destroyed - Velmorin preview" not in text:
        problems.append("Kodi did not unload the add-on")
    if "Exiting the application" not in text:
        problems.append("Kodi did not shut down cleanly")
    return problems


def relevant_log_lines(text):
    pattern = re.compile(r"velmorin|e2edriver|incompatible|CAddonDll|Traceback|Error Type|"
                         r"Error Contents|Exception|crash|segfault", re.IGNORECASE)
    lines = text.splitlines()
    picked = [line for line in lines if pattern.search(line)]
    return picked[-80:] + ["----- last lines of kodi.log -----"] + lines[-25:]


def kodi_version(text):
    match = re.search(r"Starting Kodi .*?\((\d+\.\d+[^ )]*)", text)
    package = re.search(r"Debian package version: ([^)\s]+)", text)
    if not match:
        return "unknown"
    return match.group(1) + (" (Debian %s)" % package.group(1) if package else "")


# --------------------------------------------------------------------------------------
# The client module and its demo add-on inside Kodi
# --------------------------------------------------------------------------------------
REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLIENT_MODULE_ID = "script.module.velmorin.preview"
DEMO_ID = "script.velmorin.preview.demo"
# The test's hand on the demo: drags its bar, takes the screenshot, writes the report.
DEMO_DRIVE_ID = "script.velmorin.preview.demodrive"
DEMO_DRIVE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo_drive")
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


def install_client_addons(home):
    """Copies the module, the demo and the demo's test hand into the Kodi home and enables
    them."""
    addons = os.path.join(home, "addons")
    sources = {CLIENT_MODULE_ID: os.path.join(REPO_ROOT, CLIENT_MODULE_ID),
               DEMO_ID: os.path.join(REPO_ROOT, DEMO_ID), DEMO_DRIVE_ID: DEMO_DRIVE_DIR}
    for addon_id, source in sources.items():
        shutil.copytree(source, os.path.join(addons, addon_id),
                        ignore=shutil.ignore_patterns("__pycache__"))
    enable_addons(home, list(sources))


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


def check_module_preview(step, home):
    expect(os.path.realpath(step["module_file"]).startswith(
        os.path.realpath(os.path.join(home, "addons", CLIENT_MODULE_ID, "lib"))),
        "Kodi imported the module from %s, not from the installed add-on"
        % step["module_file"])
    notes = []
    for index, preview in enumerate(step["previews"]):
        wanted = preview["requested_ms"] // KEY_FRAME_MS * KEY_FRAME_MS
        expect(preview["shown_ms"] == wanted, "picture at %d ms for %d ms"
               % (preview["shown_ms"], preview["requested_ms"]))
        size = jpeg_size(base64.b64decode(preview["jpeg_b64"]))
        expect(size == PICTURE_SIZE, "picture is %dx%d" % size)
        stats = preview["stats"]
        expect(stats["warm"] == (index > 0), "warm=%s in preview %d" % (stats["warm"], index))
        notes.append("module: %d ms -> %d ms, %d polls, %.1f ms, add-on elapsed_us=%d"
                     % (preview["requested_ms"], preview["shown_ms"], preview["polls"],
                        preview["ms"], stats["elapsed_us"]))
    expect(step["lease"] is True and step["close"] is True,
           "lease %s, close %s" % (step["lease"], step["close"]))
    expect(step["legacy_shown_ms"] % KEY_FRAME_MS == 0, "protocol-1 picture at %s ms"
           % step["legacy_shown_ms"])
    return notes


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


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2] if ordered else float("nan")


def check_demo(step, plan_step):
    """Behaviour only: the picture left on screen is the released position's key frame,
    and no picture for an older position went on screen after one for a newer. The
    figures are printed."""
    report = step["report"]
    expect(not report.get("error"), "the demo failed: %s" % report.get("error"))
    drag, shown, final = report["drag"], report["shown"], report["final"]
    expect(final is not None, "the released position's picture never went on screen "
           "(%d pictures shown)" % len(shown))
    wanted_ms = drag["release_ms"] // SEEKBAR_KEY_MS * SEEKBAR_KEY_MS
    expect(final["time_ms"] == wanted_ms, "the final picture shows %d ms, the key frame of "
           "the released position %d ms is at %d ms" % (final["time_ms"], drag["release_ms"],
                                                        wanted_ms))
    expect(shown[-1]["sequence"] == final["sequence"], "a picture followed the final one")
    sequences = [entry["sequence"] for entry in shown]
    expect(all(a < b for a, b in zip(sequences, sequences[1:])),
           "an older position's picture followed a newer one: %s" % sequences)
    for entry in shown:
        expect(0 <= entry["position_ms"] - entry["time_ms"] < SEEKBAR_KEY_MS,
               "picture of %d ms shown for %d ms" % (entry["time_ms"], entry["position_ms"]))
    expect(report.get("screenshot_taken"), "the demo could not take a screenshot")

    # On screen: the final key frame, and clearly not its neighbours.
    width, height, pixels = png_pixels(plan_step["args"]["screenshot"])
    screen_w, screen_h = report["screen"]
    x, y, w, h = report["picture_rect"]
    inset = 6
    outer = [int(x * width / screen_w), int(y * height / screen_h),
             int(w * width / screen_w), int(h * height / screen_h)]
    inner = [int((x + inset) * width / screen_w), int((y + inset) * height / screen_h),
             int((w - 2 * inset) * width / screen_w), int((h - 2 * inset) * height / screen_h)]
    on_screen = region(pixels, width, inner)
    differences = {}
    for time_ms in (wanted_ms - SEEKBAR_KEY_MS, wanted_ms, wanted_ms + SEEKBAR_KEY_MS):
        differences[time_ms] = mean_difference(on_screen, frame_as_shown(
            plan_step["args"]["video"], time_ms, outer[2], outer[3], inner[0] - outer[0],
            inner[1] - outer[1]))
    expect(differences[wanted_ms] < 12 and differences[wanted_ms] == min(differences.values()),
           "the screenshot is not the key frame at %d ms (mean difference per channel: %s)"
           % (wanted_ms, ", ".join("%d ms %.1f" % item for item in differences.items())))

    released = drag["released_s"]
    during = [entry for entry in shown if entry["t_s"] <= released]
    distinct = len({entry["time_ms"] for entry in during})
    ages = [entry["age_s"] * 1000 for entry in during]
    handed = {time_ms for at, time_ms in report["handed_over"] if at <= released}
    cold = report["cold_preview"]
    ratio = report["release_to_final_s"] / cold["client_s"]
    return [
        "demo: %d positions in %.2f s over %d..%d ms (key frames every %d ms), released at "
        "%d ms; %d pictures on screen during the drag, %d distinct: %.1f pictures/s"
        % (len(drag["positions_ms"]), released, DRAG["from_ms"], DRAG["to_ms"],
           SEEKBAR_KEY_MS, drag["release_ms"], len(during), distinct, distinct / released),
        "demo: age of each shown picture (ms): min %.0f, median %.0f, max %.0f; all: %s"
        % (min(ages, default=float("nan")), median(ages), max(ages, default=float("nan")),
           ", ".join("%.0f" % age for age in ages)),
        "demo: the scrubber handed over %d distinct pictures during the drag (%.1f/s); of "
        "the age of those shown, median %.0f ms until the hand-over, runs of their previews "
        "median %.0f ms (%s); the rest waited for Kodi's GUI (its two calls per picture "
        "took %s ms)"
        % (len(handed), len(handed) / released,median([entry["handed_over_age_s"] * 1000 for entry in during]),
           median([entry["run_s"] * 1000 for entry in during]),
           ", ".join("%.0f" % (entry["run_s"] * 1000) for entry in during),
           ", ".join("%.0f" % (entry["gui_s"] * 1000) for entry in during)),
        "demo: release to final picture %.0f ms; one cold preview of the file %.0f ms "
        "(add-on run %.0f ms, %d bytes in %d reads), a warm one %.0f ms (add-on %.0f ms): "
        "%.2fx the cold preview"
        % (report["release_to_final_s"] * 1000, cold["client_s"] * 1000,
           cold["addon_us"] / 1000, cold["io_bytes"], cold["io_reads"],
           report["warm_preview"]["client_s"] * 1000, report["warm_preview"]["addon_us"] / 1000,
           ratio),
        "demo: scrubber %s; final picture %d ms; screenshot differences %s; %s"
        % (report["scrubber"], final["time_ms"],
           ", ".join("%d ms %.1f" % item for item in differences.items()),
           plan_step["args"]["screenshot"]),
    ]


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


def check_demo_hdr(step, plan_step, media_dir):
    """The HDR10 clip's picture on screen: hue per bar and mean saturation against the
    tone-mapped reference."""
    report = step["report"]
    expect(not report.get("error"), "the demo failed: %s" % report.get("error"))
    expect(report["final"] is not None, "the clip's picture never went on screen")
    expect(report.get("screenshot_taken"), "the demo could not take a screenshot")
    width, height, pixels = png_pixels(plan_step["args"]["screenshot"])
    screen_w, screen_h = report["screen"]
    x, y, w, h = report["picture_rect"]
    inset = 6
    inner = [int((x + inset) * width / screen_w), int((y + inset) * height / screen_h),
             int((w - 2 * inset) * width / screen_w), int((h - 2 * inset) * height / screen_h)]
    shown = bar_hues_and_saturations(region(pixels, width, inner), inner[2], inner[3])
    with open(os.path.join(media_dir, HDR_REFERENCE), "rb") as reference_file:
        reference = bar_hues_and_saturations(reference_file.read(), 384, 216)
    hue_error = sum(min(abs(a[0] - b[0]), 360 - abs(a[0] - b[0]))
                    for a, b in zip(shown, reference)) / 6
    saturation = sum(bar[1] for bar in shown) / 6
    reference_saturation = sum(bar[1] for bar in reference) / 6
    expect(hue_error <= HDR_MAX_HUE_ERROR and
           saturation >= HDR_MIN_SATURATION_RATIO * reference_saturation,
           "the HDR10 picture on screen is not tone-mapped like the reference: mean hue "
           "error %.1f degrees (at most %.1f), saturation %.3f (reference %.3f, at least "
           "%.0f %% of it)" % (hue_error, HDR_MAX_HUE_ERROR, saturation, reference_saturation,
                              HDR_MIN_SATURATION_RATIO * 100))
    return ["demo HDR10: mean hue error %.2f degrees, saturation %.3f (reference %.3f); "
            "cold preview %.0f ms (add-on run %.0f ms); %s"
            % (hue_error, saturation, reference_saturation,
               report["cold_preview"]["client_s"] * 1000,
               report["cold_preview"]["addon_us"] / 1000, plan_step["args"]["screenshot"])]


def check_client_steps(result, client_steps, home, media_dir):
    failures, lines = [], []
    by_name = {step["name"]: step for step in result.get("steps", [])}
    for plan_step in client_steps:
        name = plan_step["name"]
        step = by_name.get(name)
        try:
            expect(step is not None, "the driver did not run it")
            expect(not step.get("error"), "driver error:\n%s" % step.get("error"))
            if plan_step["kind"] == "module_preview":
                notes = check_module_preview(step, home)
            elif plan_step.get("check") == "hdr":
                notes = check_demo_hdr(step, plan_step, media_dir)
            else:
                notes = check_demo(step, plan_step)
            lines.append("PASS  " + name)
            lines.extend("        " + note for note in notes)
        except (Failure, KeyError, IndexError, ValueError, TypeError) as error:
            lines.append("FAIL  %s: %s" % (name, error))
            failures.append(name)
    return failures, lines


# --------------------------------------------------------------------------------------
# Running Kodi
# --------------------------------------------------------------------------------------
def become_subreaper():
    """Makes orphaned descendants (Kodi and Xvfb after a kill) our children, so that we
    can reap them; otherwise they stay zombies where init does not reap."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        pass


def reap_process_group(group):
    while True:
        try:
            os.waitpid(-group, 0)
        except ChildProcessError:
            return


def run_kodi(work, home, plan_path, timeout_s):
    become_subreaper()
    user_home = os.path.join(work, "user")
    os.makedirs(user_home, exist_ok=True)
    env = dict(os.environ, HOME=user_home, KODI_DATA=home, KODI_AE_SINK="PULSE",
               CRASHLOG_DIR=work, VELMORIN_E2E_PLAN=plan_path)
    command = ["xvfb-run", "-a", "-s", "-screen 0 1280x720x24 -nolisten tcp",
               "kodi", "--windowing=x11"]
    with open(os.path.join(work, "kodi-console.log"), "wb") as console:
        # A session of its own, so that a hung Kodi is killed together with Xvfb.
        process = subprocess.Popen(command, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                   stdout=console, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        try:
            return process.wait(timeout_s)
        except subprocess.TimeoutExpired:
            # SIGKILL at once: the kodi wrapper passes SIGTERM on, and kodi.bin can outlive
            # xvfb-run while it shuts down.
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
            reap_process_group(process.pid)
            return "timeout after %d s" % timeout_s


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zip", required=True, help="the add-on's x86-64 zip")
    parser.add_argument("--media-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--driver-dir",
                        default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                             "driver"))
    parser.add_argument("--kodi-timeout", type=int, default=180)
    args = parser.parse_args()
    began = time.monotonic()

    try:
        ensure_kodi()
    except Skip as reason:
        log("SKIPPED: %s" % reason)
        return SKIP

    work = os.path.abspath(args.work_dir)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    home = os.path.join(work, "kodi-home")
    try:
        make_kodi_home(home, args.zip, args.driver_dir)
    except RuntimeError as error:
        log("FAILED: %s" % error)
        return 1
    install_client_addons(home)

    media = {}
    for name in (SESSION_FILE, LEGACY_FILE, SEEKBAR_FILE, HDR_FILE):
        path = os.path.realpath(os.path.join(args.media_dir, name))
        if not os.path.isfile(path):
            log("FAILED: test media %s is missing in %s" % (name, args.media_dir))
            return 1
        media[name] = {"id": resource_id(name), "path": path, "size": os.path.getsize(path)}
    server = MediaServer({entry["id"]: entry["path"] for entry in media.values()})
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]

    steps, expected = build_plan(port, media)
    client_steps = client_plan_steps(work, media, args.media_dir)
    plan_path = os.path.join(work, "plan.json")
    result_path = os.path.join(work, "result.json")
    with open(plan_path, "w") as plan_file:
        json.dump({"scheme": SCHEME, "result_path": result_path, "poll_timeout_s": 20,
                   "steps": steps + client_steps}, plan_file, indent=1)

    log("media server on 127.0.0.1:%d; starting Kodi (home %s)" % (port, home))
    kodi_began = time.monotonic()
    exit_code = run_kodi(work, home, plan_path, args.kodi_timeout)
    kodi_seconds = time.monotonic() - kodi_began
    server.shutdown()

    log_path = os.path.join(home, "temp", "kodi.log")
    try:
        with open(log_path, encoding="utf-8-sig", errors="replace") as kodi_log:
            log_text = kodi_log.read()
    except OSError:
        log_text = ""
    crash_logs = [name for name in os.listdir(work) if name.startswith("kodi_crashlog")]
    log("Kodi %s ran %.1f s, exit %s" % (kodi_version(log_text), kodi_seconds, exit_code))

    failures = check_kodi_log(log_text, exit_code, crash_logs)
    lines = []
    try:
        with open(result_path) as result_file:
            result = json.load(result_file)
    except (OSError, ValueError) as error:
        failures.append("no driver result (%s)" % error)
        result = None
    if result is not None:
        log("driver: %s, %d steps in %.0f ms" % (result.get("build_version"),
                                                  len(result.get("steps", [])),
                                                  result.get("elapsed_ms", 0)))
        step_failures, lines = check_driver_result(result, steps, expected, server)
        failures.extend("case failed: " + name for name in step_failures)
        client_failures, client_lines = check_client_steps(result, client_steps, home,
                                                            args.media_dir)
        failures.extend("case failed: " + name for name in client_failures)
        lines.extend(client_lines)
    for line in lines:
        print("  " + line)
    with open(os.path.join(work, "media-requests.json"), "w") as requests_file:
        json.dump(server.requests, requests_file, indent=1)
    log("media server: %d requests" % len(server.requests))
    log("wall time %.1f s" % (time.monotonic() - began))
    if failures:
        print("\n".join(["", "FAILED:"] + ["  " + failure for failure in failures]))
        print("\nRelevant lines of %s:" % log_path)
        print("\n".join("  " + line for line in relevant_log_lines(log_text)))
        print("\nDriver record and Kodi home kept in " + work)
        return 1
    log("PASSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
