# SPDX-License-Identifier: GPL-2.0-or-later
"""The loopback HTTP server that serves the test media with byte ranges and records every
request, for the checks.
"""
import hashlib
import http.server
import os
import re
import threading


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
