# SPDX-License-Identifier: GPL-2.0-or-later
"""A loopback HTTP server that serves byte sources under resource ids, exact ranges only.

GET /<resource> with "Range: bytes=a-b" (or "a-", or the suffix "-n") answers 206 with
exactly those bytes; a range that starts at or past the end (or a suffix of 0) answers 416
with "Content-Range: bytes */<size>"; no Range answers 200 with everything; HEAD answers
the headers of the same GET (so a HEAD without a range gives the size). An unknown
resource answers 404. The server never redirects. A request asking for several ranges at
once answers 416: only single ranges are served.

A source is a local file (its path) or a callable read(offset, length) returning up to
length bytes (with the size given), so an add-on that proxies a remote stream plugs in its
own fetch. One thread per connection; the server binds 127.0.0.1 on an ephemeral port.
A connection idle for `idle_timeout_s` is closed, so no peer holds a thread for long, and
stop() ends every open connection: Kodi waits for an add-on's threads before ending it.
Resource ids are 32 lowercase hex characters: an unguessable id is the only thing that
keeps other local programs from reading a served source.
"""
import http.server
import os
import re
import socket
import sys
import threading

from .client import check_id, new_token
from .kodi import DEBUG, ERROR, log

CHUNK = 262144
IDLE_TIMEOUT_S = 10.0  # an open connection without a request is closed after this
STOP_JOIN_S = 2.0      # how long stop() waits for the connection threads to end
_RANGE = re.compile(r"bytes[ \t]*=[ \t]*(\d*)[ \t]*-[ \t]*(\d*)", re.IGNORECASE)
_BYTES_UNIT = re.compile(r"bytes[ \t]*=", re.IGNORECASE)

_EXTENSIONS = {".mkv": "matroska", ".mk3d": "matroska", ".webm": "matroska",
               ".mp4": "mov", ".m4v": "mov", ".mov": "mov", ".3gp": "mov"}


def container_of(name):
    """"matroska" or "mov" from a file name's extension; None when it names neither."""
    return _EXTENSIONS.get(os.path.splitext(str(name))[1].lower())


class FileSource:
    """A local file; its size is taken when it is added."""

    def __init__(self, path):
        self.path = os.fspath(path)
        self.size = os.path.getsize(self.path)

    def reader(self):
        handle = open(self.path, "rb")

        def read(offset, length):
            handle.seek(offset)
            return handle.read(length)
        return read, handle.close


class CallableSource:
    """Bytes from read(offset, length); it may return fewer bytes than asked (it is
    called again for the rest) and must not return an empty result before the end."""

    def __init__(self, read, size):
        if size is None or int(size) < 0:
            raise ValueError("a callable source needs its size in bytes")
        self.read = read
        self.size = int(size)

    def reader(self):
        return self.read, None


def parse_range(value, size):
    """(first, last) of a single byte range; "unsatisfiable"; "multiple"; or None when
    the header is no byte range at all (it is then ignored and everything is served).
    The unit is matched without regard to case and with optional blanks, as HTTP allows."""
    value = value.strip()
    if "," in value and _BYTES_UNIT.match(value):
        return "multiple"
    match = _RANGE.fullmatch(value)
    if match is None or match.group(1) == match.group(2) == "":
        return None
    first_text, last_text = match.groups()
    if first_text == "":
        length = int(last_text)
        if length == 0 or size == 0:
            return "unsatisfiable"
        return max(0, size - length), size - 1
    first = int(first_text)
    last = size - 1 if last_text == "" else min(int(last_text), size - 1)
    if first >= size or (last_text != "" and int(last_text) < first):
        return "unsatisfiable"
    return first, last


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "velmorin-range/1"
    sys_version = ""  # the Server header names no Python version

    def setup(self):
        self.timeout = self.server.owner.idle_timeout_s
        super().setup()

    def version_string(self):
        return self.server_version

    def log_message(self, *args):
        pass

    def do_GET(self):
        self._serve(True)

    def do_HEAD(self):
        self._serve(False)

    def _empty(self, status, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def _serve(self, body):
        owner = self.server.owner
        resource = self.path[1:] if self.path.startswith("/") else ""
        source = owner._source(resource)
        if owner._stopped:  # a keep-alive connection that outlived stop()
            self.close_connection = True
            return
        range_header = self.headers.get("Range")
        status, sent = 404, 0
        try:
            if source is None:
                self._empty(404)
                return
            size = source.size
            first, last, status = 0, size - 1, 200
            if range_header is not None:
                wanted = parse_range(range_header, size)
                if wanted in ("unsatisfiable", "multiple"):
                    status = 416
                    self._empty(416, [("Content-Range", "bytes */%d" % size)])
                    return
                if wanted is not None:
                    (first, last), status = wanted, 206
            status, sent = self._send(source, status, first, last, size, body)
        finally:
            owner._record(self.command, resource, range_header, status, sent)

    def _send(self, source, status, first, last, size, body):
        length = last - first + 1
        read, close = source.reader() if body and length > 0 else (None, None)
        try:
            # The first block is read before the headers go out, so a source that fails
            # at once answers 502 rather than a 206 cut short.
            block = b""
            if read is not None:
                try:
                    block = bytes(read(first, min(CHUNK, length)) or b"")
                except Exception:
                    self.close_connection = True
                    self._empty(502)
                    return 502, 0
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Content-Length", str(length))
            if status == 206:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
            self.end_headers()
            if read is None:
                return status, 0
            sent = 0
            while True:
                if not block:  # the source ended early: the client sees a short transfer
                    self.close_connection = True
                    return status, sent
                block = block[:length - sent]
                self.wfile.write(block)
                sent += len(block)
                if sent >= length:
                    return status, sent
                try:
                    block = bytes(read(first + sent, min(CHUNK, length - sent)) or b"")
                except Exception:
                    block = b""
        except OSError:  # the peer went away (aborted transfer) or stop() shut the socket
            self.close_connection = True
            return status, 0
        finally:
            if close is not None:
                close()


class _HttpServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = False

    def process_request_thread(self, request, client_address):
        owner = self.owner
        with owner._lock:
            owner._connections[request] = threading.current_thread()
        try:
            super().process_request_thread(request, client_address)
        finally:
            with owner._lock:
                owner._connections.pop(request, None)
                owner._idle.notify_all()

    def handle_error(self, request, client_address):
        """A peer that resets or drops its connection is normal for a video reader (it
        aborts transfers it no longer needs): no traceback for that, a log line for the rest."""
        error = sys.exc_info()[1]
        if isinstance(error, OSError):
            log("range server: connection ended: %s" % error, DEBUG)
        else:
            log("range server: request failed: %r" % error, ERROR)


class RangeServer:
    """Serves byte sources on 127.0.0.1:<ephemeral port> until stop() (or the end of a
    with block). on_request(method, resource, range_header, status, bytes_sent) is called
    after each request, on the request's thread. idle_timeout_s: a connection that sends
    no request for this long is closed."""

    def __init__(self, on_request=None, idle_timeout_s=IDLE_TIMEOUT_S):
        self._lock = threading.Lock()
        self._idle = threading.Condition(self._lock)
        self._sources = {}  # resource id -> (source, container); guarded by _lock
        self._connections = {}  # open socket -> its thread; guarded by _lock
        self._stopped = False  # set once by stop(); read by the connection threads
        self.idle_timeout_s = idle_timeout_s
        self.on_request = on_request
        self._http = _HttpServer(("127.0.0.1", 0), _Handler)
        self._http.owner = self
        self.port = self._http.server_address[1]
        self._thread = threading.Thread(target=self._http.serve_forever,
                                        kwargs={"poll_interval": 0.05},
                                        name="velmorin-range-server", daemon=True)
        self._thread.start()

    def add(self, source, size=None, container=None, resource=None):
        """Serves a source and returns its resource id (new from `secrets` unless given).

        source: a local file path, or a callable read(offset, length) with `size`.
        container: "matroska" or "mov"; taken from a file's extension when not given.
        resource: an id of your own, 32 lowercase hex characters (ValueError otherwise).
        """
        if resource is not None:
            check_id(resource)
        if callable(source):
            entry = CallableSource(source, size)
        else:
            entry = FileSource(source)
            container = container or container_of(entry.path)
        resource = resource or new_token()
        with self._lock:
            self._sources[resource] = (entry, container)
        return resource

    def remove(self, resource):
        with self._lock:
            self._sources.pop(resource, None)

    def describe(self, resource):
        """(size, container) of a served resource; KeyError when it is not served."""
        with self._lock:
            source, container = self._sources[resource]
        return source.size, container

    def url(self, resource):
        return "http://127.0.0.1:%d/%s" % (self.port, resource)

    def stop(self, timeout_s=STOP_JOIN_S):
        """Stops listening, forgets every resource and ends every open connection; waits
        up to timeout_s for their threads (a source stuck in a read may hold one longer)."""
        with self._lock:
            if self._stopped:
                return
            self._stopped = True
            self._sources.clear()
        self._http.shutdown()
        self._http.server_close()
        self._thread.join()
        with self._lock:
            for connection in list(self._connections):
                try:
                    connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self._idle.wait_for(lambda: not self._connections, timeout_s)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _source(self, resource):
        with self._lock:
            entry = self._sources.get(resource)
        return entry[0] if entry else None

    def _record(self, method, resource, range_header, status, sent):
        hook = self.on_request
        if hook is not None:
            hook(method, resource, range_header, status, sent)
