# SPDX-License-Identifier: GPL-2.0-or-later
"""The client of vfs.velmorin.preview: command URLs, polling, result parsing, leases.

Every command is one file open under the add-on's scheme; the opened file's bytes are
the reply. The opener is injected, so the client runs inside Kodi (default: xbmcvfs.File)
and outside it (tests, tools). A Client may be shared by threads; the add-on serialises
the commands itself.
"""
import json
import re
import secrets
import threading
import time

from . import kodi, replies
from .errors import PreviewFailed, ProtocolError
from .job import RELEASE_PAUSE_S, PreviewJob

SCHEME = "velmorinpreviewqueltaarch64://"
CONTAINERS = ("matroska", "mov")
RUN_LIMIT_S = 5.0       # the add-on's own budget of a preview run
PREPARE_LIMIT_S = 10.0  # and of a prepare run
LEASE_WINDOW_S = 30.0   # warm media stays open this long after a run or a lease
READ_CHUNK = 65536
MAX_TIME_MS = 604800000  # the add-on's largest time (7 days)
RELEASE_GIVE_UP_S = PREPARE_LIMIT_S + 1.0  # a cancelled run has surely ended by then
_ID = re.compile(r"[0-9a-f]{32}")


def check_id(resource):
    """The resource id as it is, or ValueError when it is not 32 lowercase hex characters."""
    if not (isinstance(resource, str) and _ID.fullmatch(resource)):
        raise ValueError("a resource id is 32 lowercase hex characters, not %r" % (resource,))
    return resource


def check_time(time_ms):
    """The time as an int, or ValueError when it lies outside 0..604800000 ms."""
    value = int(time_ms)
    if not 0 <= value <= MAX_TIME_MS:
        raise ValueError("a time lies within 0..%d ms, not %r" % (MAX_TIME_MS, time_ms))
    return value


def new_token():
    """A job token or resource id: 32 lowercase hex characters from `secrets`."""
    return secrets.token_hex(16)


def _kodi_opener(url):
    import xbmcvfs  # imported on first use, so the module loads outside Kodi
    return xbmcvfs.File(url)


def read_reply(opened):
    """All bytes of what an opener returned: bytes as they are, or a file object
    (xbmcvfs.File's readBytes, or read) read to its end and closed. A file that reports
    its size (size()) and ends short of it raises ProtocolError: a reply cut short."""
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
        data = b"".join(chunks)
        size = getattr(opened, "size", None)
        expected = size() if callable(size) else -1
        if isinstance(expected, int) and 0 < expected and len(data) < expected:
            raise ProtocolError("reply cut short: %d of %d bytes" % (len(data), expected),
                                data)
        return data
    finally:
        close = getattr(opened, "close", None)
        if close is not None:
            close()


class KeepAlive:
    """Leases warm media at once and then every `interval_s` while `is_playing()` holds;
    ends by itself when the add-on answers that the media is gone, when Kodi asks to abort
    (it waits through Kodi's monitor) or on any error (logged). Stop it with stop() (or as
    a context). `ended_by`: "stopped", "not playing", "missing", "abort" or "error: ...".
    """

    def __init__(self, client, resource, generation, is_playing=None, interval_s=20.0,
                 monitor=None):
        if not 0 < interval_s < LEASE_WINDOW_S:
            raise ValueError("interval_s must lie within the %g s lease window" % LEASE_WINDOW_S)
        self._client = client
        self._resource = resource
        self._generation = generation
        self._is_playing = is_playing
        self._interval_s = interval_s
        self._monitor = monitor if monitor is not None else kodi.default_monitor()
        self._stop = threading.Event()
        self.leases = 0       # leases granted so far; written by the keep-alive thread
        self.ended_by = None  # written once by the keep-alive thread as it ends
        self._thread = threading.Thread(target=self._run, name="velmorin-keepalive",
                                        daemon=True)
        self._thread.start()

    def _run(self):
        try:
            self.ended_by = self._lease_until_done()
        except Exception as error:
            self.ended_by = "error: %s" % error
            kodi.log("keep-alive of %s ended: %r" % (self._resource, error), kodi.ERROR)

    def _lease_until_done(self):
        while True:
            if self._stop.is_set():
                return "stopped"
            if self._monitor is not None and self._monitor.abortRequested():
                return "abort"
            if self._is_playing is not None and not self._is_playing():
                return "not playing"
            if not self._client.lease(self._resource, self._generation):
                return "missing"
            self.leases += 1
            if kodi.wait(self._stop, self._interval_s, self._monitor):
                return "stopped" if self._stop.is_set() else "abort"

    @property
    def alive(self):
        return self._thread.is_alive()

    def join(self, timeout_s=None):
        self._thread.join(timeout_s)

    def stop(self, timeout_s=None):
        self._stop.set()
        if threading.current_thread() is not self._thread:
            self._thread.join(timeout_s)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class _Releaser:
    """Finishes the release of cancelled jobs whose run was still ending, on a thread of
    its own that lives only while there is such a job (so no caller ever blocks on it).
    It waits between rounds through Kodi's monitor when there is one, and on Kodi's abort
    gives up every release left at once: Kodi is ending, and the add-on with it.
    `_jobs` and `_thread` are guarded by `_lock`; `_monitor` is set once."""

    def __init__(self, monitor=None):
        self._lock = threading.Condition()
        self._jobs = []  # (job, give up at)
        self._thread = None
        self._monitor = monitor

    def add(self, job):
        with self._lock:
            self._jobs.append((job, time.monotonic() + RELEASE_GIVE_UP_S))
            if self._thread is None:
                self._thread = threading.Thread(target=self._run, name="velmorin-release",
                                                daemon=True)
                self._thread.start()

    def _aborted(self):
        return self._monitor is not None and self._monitor.abortRequested()

    def _pause(self, seconds):
        """Waits between rounds; True when Kodi asks to abort."""
        if self._monitor is None:
            time.sleep(seconds)
            return False
        return bool(self._monitor.waitForAbort(seconds)) or self._aborted()

    def _run(self):
        pause = RELEASE_PAUSE_S
        aborted = self._aborted()
        while True:
            with self._lock:
                if aborted and self._jobs:
                    kodi.log("Kodi is ending: %d release(s) given up" % len(self._jobs),
                             kodi.DEBUG)
                    self._jobs.clear()
                jobs = list(self._jobs)
                if not jobs:  # decided under the lock, so add() starts a new thread after
                    self._thread = None
                    self._lock.notify_all()
                    return
            for job, give_up in jobs:
                try:
                    done = job._release_once() or time.monotonic() >= give_up
                except Exception as error:
                    kodi.log("release of job %s: %s" % (job.token, error), kodi.DEBUG)
                    done = True
                if done:
                    with self._lock:
                        self._jobs.remove((job, give_up))
                        self._lock.notify_all()
            aborted = self._pause(pause)
            pause = min(pause * 1.5, 0.1)

    def wait(self, timeout_s):
        """True once no release is left (within timeout_s)."""
        with self._lock:
            return self._lock.wait_for(lambda: not self._jobs, timeout_s)


class Client:
    """Makes previews through vfs.velmorin.preview.

    opener: callable(url) returning the reply bytes or a file object to read (default
      xbmcvfs.File). port: the loopback HTTP server that serves the videos; server: a
      RangeServer instead, which also supplies port, sizes and containers.
    Polling: the result is asked for at once, then after poll_first_s, each pause
      poll_factor times longer than the one before: at most poll_fast_max_s during the
      first poll_fast_s of a run (a warm preview takes milliseconds), at most poll_max_s
      after that (a run can take seconds).
    A cancelled job whose run is still ending is released by a background thread, so no
    cancel or deadline blocks the caller; flush_releases() waits for those. That thread
    waits through `monitor` (Kodi's xbmc.Monitor, the default inside Kodi) and ends on
    Kodi's abort, giving up the releases left.
    """

    def __init__(self, port=None, opener=None, server=None, poll_first_s=0.001,
                 poll_max_s=0.025, poll_factor=1.25, poll_fast_max_s=0.004, poll_fast_s=0.05,
                 monitor=None):
        self.server = server
        self.port = port if port is not None else (server.port if server is not None else None)
        self._opener = opener or _kodi_opener
        self.poll_first_s = poll_first_s
        self.poll_max_s = poll_max_s
        self.poll_factor = poll_factor
        self.poll_fast_max_s = poll_fast_max_s
        self.poll_fast_s = poll_fast_s
        self._releaser = _Releaser(monitor if monitor is not None else kodi.default_monitor())

    def poll_delay(self, waited_s, delay_s):
        """The pause before the next result command, waited_s into a run."""
        return min(delay_s, self.poll_fast_max_s if waited_s < self.poll_fast_s
                   else self.poll_max_s)

    def next_poll_delay(self, waited_s, delay_s):
        cap = self.poll_fast_max_s if waited_s < self.poll_fast_s else self.poll_max_s
        return min(max(delay_s, self.poll_first_s) * self.poll_factor, cap)

    def _release_later(self, job):
        self._releaser.add(job)

    def flush_releases(self, timeout_s=RELEASE_GIVE_UP_S):
        """Waits until every cancelled job has been released; True when none is left."""
        return self._releaser.wait(timeout_s)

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
        preempts the job in the add-on: it then ends in NotFound). ValueError for a
        resource id that is not 32 lowercase hex characters or a time outside
        0..604800000 ms."""
        job, command = self._new_job(resource, time_ms, size, container, port, protocol,
                                     with_stats)
        self._send_start(job, command, "start")
        return job

    def _send_start(self, job, command, what):
        """Sends a job's start command; on anything but "accepted" (or an exception while
        the reply is read) the job is cancelled and released before the error goes up."""
        try:
            reply = self.command(command)
            if reply == replies.FAILED and job.protocol == 1:
                raise PreviewFailed("start: the add-on could not start the run", job.token)
            if reply != replies.ACCEPTED:
                raise replies.unexpected(reply, what)
        except BaseException:
            job.cancel()
            raise

    def _new_job(self, resource, time_ms, size, container, port, protocol, with_stats):
        check_id(resource)
        time_ms = check_time(time_ms)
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
        return PreviewJob(self, "preview", protocol, token, time_ms, with_stats), start

    def preview(self, resource, time_ms, size=None, container=None, port=None,
                deadline_s=RUN_LIMIT_S + 1.0, protocol=2, should_stop=None, with_stats=True):
        """Makes one preview of `resource` at `time_ms` and returns a Preview.

        protocol=2 (default) uses the session engine; protocol=1 the one-shot legacy runner
        (no size needed, no statistics). Raises PreviewFailed, PreviewTimeout,
        PreviewCancelled, NotFound (the job was preempted or its media closed), Busy,
        InvalidCommand, DeadlineExceeded (after cancelling and releasing the job) or
        PreviewAbandoned (should_stop() answered True; cancelled and released as well).
        """
        job, command = self._new_job(resource, time_ms, size, container, port, protocol,
                                     with_stats)
        try:  # one block from the start to the outcome: no exit path leaves the job held
            self._send_start(job, command, "start")
            return job.wait(deadline_s, should_stop)
        except BaseException:
            job.cancel()
            raise

    def prepare(self, resource, size=None, container=None, port=None,
                deadline_s=PREPARE_LIMIT_S + 1.0, should_stop=None):
        """Opens and indexes a video ahead of its first preview; returns the run's Stats
        (stats.generation is what lease() needs). Busy when the engine still holds a job
        that was not released (a preview of another client in progress, for instance)."""
        check_id(resource)
        size, container, port = self._media(resource, size, container, port)
        token = new_token()
        job = PreviewJob(self, "prepare", 2, token, 0)
        try:
            self._send_start(job, "session/prepare/%s/%d/%s/%s/0/%d" % (
                token, port, resource, container, size), "prepare")
            return job.wait(deadline_s, should_stop)
        except BaseException:
            job.cancel()
            raise

    def lease(self, resource, generation):
        """Keeps open media warm 30 s longer. True when granted ("retained"), False when
        the media of that generation is gone or busy with a run ("missing")."""
        reply = self.command("session/lease/%s/%d" % (resource, int(generation)))
        if reply == replies.RETAINED:
            return True
        if reply == replies.MISSING:
            return False
        raise replies.unexpected(reply, "lease")

    def keep_alive(self, resource, generation, is_playing=None, interval_s=20.0,
                   monitor=None):
        """A KeepAlive thread that leases the media while a player is on the video."""
        return KeepAlive(self, resource, generation, is_playing, interval_s, monitor)

    def close(self, resource):
        """Closes the resource's media now (and forgets a job on it). True when the add-on
        answered "closing", False when it held nothing of the resource ("missing")."""
        reply = self.command("session/close/%s" % resource)
        if reply == replies.CLOSING:
            return True
        if reply == replies.MISSING:
            return False
        raise replies.unexpected(reply, "close")
