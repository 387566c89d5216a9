# SPDX-License-Identifier: GPL-2.0-or-later
"""The client of vfs.velmorin.preview: command URLs, polling, result parsing, leases.

Every command is one file open under the add-on's scheme; the opened file's bytes are
the reply. The opener is injected, so the client runs inside Kodi (default: xbmcvfs.File)
and outside it (tests, tools). A Client may be shared by threads; the add-on serialises
the commands itself.
"""
import json
import secrets
import threading

from . import replies
from .errors import PreviewError, PreviewFailed
from .job import PreviewJob

SCHEME = "velmorinpreviewqueltaarch64://"
CONTAINERS = ("matroska", "mov")
RUN_LIMIT_S = 5.0       # the add-on's own budget of a preview run
PREPARE_LIMIT_S = 10.0  # and of a prepare run
LEASE_WINDOW_S = 30.0   # warm media stays open this long after a run or a lease
READ_CHUNK = 65536


def new_token():
    """A job token or resource id: 32 lowercase hex characters from `secrets`."""
    return secrets.token_hex(16)


def _kodi_opener(url):
    import xbmcvfs  # imported on first use, so the module loads outside Kodi
    return xbmcvfs.File(url)


def read_reply(opened):
    """All bytes of what an opener returned: bytes as they are, or a file object
    (xbmcvfs.File's readBytes, or read) read to its end and closed."""
    if isinstance(opened, (bytes, bytearray, memoryview)):
        return bytes(opened)
    try:
        read = getattr(opened, "readBytes", None) or opened.read
        chunks = []
        while True:
            chunk = read(READ_CHUNK)
            if not chunk:
                break
            chunks.append(bytes(chunk))
        return b"".join(chunks)
    finally:
        close = getattr(opened, "close", None)
        if close is not None:
            close()


class KeepAlive:
    """Leases warm media every `interval_s` while `is_playing()` holds; ends by itself when
    the add-on answers that the media is gone. Stop it with stop() (or as a context)."""

    def __init__(self, client, resource, generation, is_playing=None, interval_s=20.0):
        if not 0 < interval_s < LEASE_WINDOW_S:
            raise ValueError("interval_s must lie within the %g s lease window" % LEASE_WINDOW_S)
        self._client = client
        self._resource = resource
        self._generation = generation
        self._is_playing = is_playing
        self._interval_s = interval_s
        self._stop = threading.Event()
        self.leases = 0       # leases granted so far
        self.ended_by = None  # "stopped", "not playing", "missing" or the error's text
        self._thread = threading.Thread(target=self._run, name="velmorin-keepalive",
                                        daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(self._interval_s):
            if self._is_playing is not None and not self._is_playing():
                self.ended_by = "not playing"
                return
            try:
                if not self._client.lease(self._resource, self._generation):
                    self.ended_by = "missing"
                    return
            except PreviewError as error:
                self.ended_by = str(error)
                return
            self.leases += 1
        self.ended_by = "stopped"

    @property
    def alive(self):
        return self._thread.is_alive()

    def stop(self, timeout_s=None):
        self._stop.set()
        if threading.current_thread() is not self._thread:
            self._thread.join(timeout_s)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Client:
    """Makes previews through vfs.velmorin.preview.

    opener: callable(url) returning the reply bytes or a file object to read (default
      xbmcvfs.File). port: the loopback HTTP server that serves the videos; server: a
      RangeServer instead, which also supplies port, sizes and containers.
    Polling: the result is asked for at once, then after poll_first_s, each pause
      poll_factor times longer than the one before, at most poll_max_s.
    release_grace_s: how long a release may wait for a cancelled run to end.
    """

    def __init__(self, port=None, opener=None, server=None, poll_first_s=0.001,
                 poll_max_s=0.004, poll_factor=1.25, release_grace_s=1.0):
        self.server = server
        self.port = port if port is not None else (server.port if server is not None else None)
        self._opener = opener or _kodi_opener
        self.poll_first_s = poll_first_s
        self.poll_max_s = poll_max_s
        self.poll_factor = poll_factor
        self.release_grace_s = release_grace_s

    # ---------------------------------------------------------------- raw commands
    def command(self, text):
        """Sends one command (the text after the scheme) and returns the reply bytes."""
        return read_reply(self._opener(SCHEME + text))

    def capabilities(self, protocol=2):
        """The capability document of a protocol, as a dict."""
        text = "session/capabilities/" if protocol == 2 else "capabilities/"
        reply = self.command(text)
        try:
            return json.loads(reply.decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            raise replies.unexpected(reply, text)

    # ---------------------------------------------------------------- media description
    def _media(self, resource, size, container, port):
        if self.server is not None and (size is None or container is None):
            known_size, known_container = self.server.describe(resource)
            size = known_size if size is None else size
            container = known_container if container is None else container
        port = self.port if port is None else port
        if port is None:
            raise ValueError("no port: give the Client a port or a RangeServer")
        if size is None:
            raise ValueError("the size of resource %s is unknown" % resource)
        if container not in CONTAINERS:
            raise ValueError("container must be one of %s, not %r" % (CONTAINERS, container))
        return int(size), container, int(port)

    # ---------------------------------------------------------------- previews
    def start(self, resource, time_ms, size=None, container=None, port=None, protocol=2,
              with_stats=True):
        """Starts a preview job and returns its PreviewJob without waiting (a newer start
        preempts the job in the add-on: it then ends in NotFound)."""
        time_ms = int(time_ms)
        token = new_token()
        if protocol == 2:
            size, container, port = self._media(resource, size, container, port)
            start = "session/start/%s/%d/%s/%s/%d/%d" % (token, port, resource, container,
                                                         time_ms, size)
        elif protocol == 1:
            size, container, port = self._media(resource, size if size is not None else 0,
                                                container, port)
            start = "start/%s/%d/%s/%s/%d" % (token, port, resource, container, time_ms)
        else:
            raise ValueError("protocol must be 1 or 2")
        job = PreviewJob(self, "preview", protocol, token, time_ms, with_stats)
        reply = self.command(start)
        if reply == replies.FAILED:  # protocol 1: the run could not be started
            raise PreviewFailed("start: the add-on could not start the run", token)
        if reply != replies.ACCEPTED:
            raise replies.unexpected(reply, "start")
        return job

    def preview(self, resource, time_ms, size=None, container=None, port=None,
                deadline_s=RUN_LIMIT_S + 1.0, protocol=2, should_stop=None, with_stats=True):
        """Makes one preview of `resource` at `time_ms` and returns a Preview.

        protocol=2 (default) uses the session engine; protocol=1 the one-shot legacy runner
        (no size needed, no statistics). Raises PreviewFailed, PreviewTimeout,
        PreviewCancelled, NotFound (the job was preempted or its media closed), Busy,
        InvalidCommand, DeadlineExceeded (after cancelling and releasing the job) or
        PreviewAbandoned (should_stop() answered True; cancelled and released as well).
        """
        job = self.start(resource, time_ms, size, container, port, protocol, with_stats)
        return job.wait(deadline_s, should_stop)

    def prepare(self, resource, size=None, container=None, port=None,
                deadline_s=PREPARE_LIMIT_S + 1.0, should_stop=None):
        """Opens and indexes a video ahead of its first preview; returns the run's Stats
        (stats.generation is what lease() needs). Busy when the engine still holds a job
        that was not released (a preview of another client in progress, for instance)."""
        size, container, port = self._media(resource, size, container, port)
        token = new_token()
        job = PreviewJob(self, "prepare", 2, token, 0)
        reply = self.command("session/prepare/%s/%d/%s/%s/0/%d" % (token, port, resource,
                                                                    container, size))
        if reply != replies.ACCEPTED:
            raise replies.unexpected(reply, "prepare")
        return job.wait(deadline_s, should_stop)

    def lease(self, resource, generation):
        """Keeps open media warm 30 s longer. True when granted ("retained"), False when
        the media of that generation is gone or busy with a run ("missing")."""
        reply = self.command("session/lease/%s/%d" % (resource, int(generation)))
        if reply == replies.RETAINED:
            return True
        if reply == replies.MISSING:
            return False
        raise replies.unexpected(reply, "lease")

    def keep_alive(self, resource, generation, is_playing=None, interval_s=20.0):
        """A KeepAlive thread that leases the media while a player is on the video."""
        return KeepAlive(self, resource, generation, is_playing, interval_s)

    def close(self, resource):
        """Closes the resource's media now (and forgets a job on it). True when the add-on
        answered "closing", False when it held nothing of the resource ("missing")."""
        reply = self.command("session/close/%s" % resource)
        if reply == replies.CLOSING:
            return True
        if reply == replies.MISSING:
            return False
        raise replies.unexpected(reply, "close")
