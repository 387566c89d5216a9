# SPDX-License-Identifier: GPL-2.0-or-later
"""One job in the add-on (a preview or a prepare), from its accepted start to its release.

Client.preview() and Client.prepare() run a job to its end; Client.start() hands the job
to the caller, who polls it (poll(), e.g. from a UI timer) or waits for it (wait()), and
cancels it when the picture is no longer wanted (cancel(), or leaving a with block). One
thread polls or waits; any other thread may cancel() meanwhile (the waiter then raises
PreviewCancelled at once).
"""
import threading
import time

from . import replies
from .errors import (Busy, DeadlineExceeded, NotFound, PreviewAbandoned, PreviewCancelled,
                     PreviewFailed, PreviewTimeout, ProtocolError)
from .kodi import DEBUG, log

RELEASE_PAUSE_S = 0.01  # first pause between release commands while a run is ending


class Preview:
    """A preview picture.

    jpeg: the JPEG bytes; time_ms: the time the picture shows (the key frame at or before
    the requested time in protocol 2); requested_ms; stats: the add-on's Stats of the run
    (protocol 2 with stats asked for, else None); protocol; token; polls: result commands
    sent; elapsed_s: the client's wall time from start to the picture.
    """

    __slots__ = ("jpeg", "time_ms", "requested_ms", "stats", "protocol", "token", "polls",
                 "elapsed_s")

    def __init__(self, jpeg, time_ms, requested_ms, stats, protocol, token, polls, elapsed_s):
        self.jpeg = jpeg
        self.time_ms = time_ms
        self.requested_ms = requested_ms
        self.stats = stats
        self.protocol = protocol
        self.token = token
        self.polls = polls
        self.elapsed_s = elapsed_s

    def __repr__(self):
        return ("Preview(time_ms=%d, requested_ms=%d, jpeg=%d bytes, protocol=%d, polls=%d, "
                "elapsed_s=%.4f)" % (self.time_ms, self.requested_ms, len(self.jpeg),
                                     self.protocol, self.polls, self.elapsed_s))


class PreviewJob:
    """A started job. kind: "preview" or "prepare"; token; requested_ms; finished: True
    once its outcome was read or it was cancelled (the job is then released, or being
    released by the client's releaser thread).

    Threads: `finished` and `_cancelled` are guarded by `_lock`; whoever sets `finished`
    first owns the ending (reads the outcome, or cancels) and releases the job.
    """

    def __init__(self, client, kind, protocol, token, requested_ms, with_stats=True):
        self._client = client
        self.kind = kind
        self.protocol = protocol
        self.token = token
        self.requested_ms = requested_ms
        self.with_stats = with_stats
        self.polls = 0  # waiter's thread only
        self._lock = threading.Lock()
        self._woken = threading.Event()  # set by cancel(): cuts the waiter's pause short
        self.finished = False
        self._cancelled = False
        self._prefix = "session/" if protocol == 2 else ""
        self._began = time.monotonic()
        self._delay = client.poll_first_s

    def _claim(self, cancelling=False):
        """True for the one caller that ends the job."""
        with self._lock:
            if self.finished:
                return False
            self.finished = True
            self._cancelled = cancelling
            return True

    def _ended_elsewhere(self):
        with self._lock:
            if self._cancelled:
                return PreviewCancelled("%s was cancelled by the caller" % self.kind,
                                        self.token)
        return RuntimeError("job %s has finished" % self.token)

    def poll(self):
        """Asks for the result once. None while the run is pending; else the outcome: a
        Preview (a Stats for a prepare), or the typed error of the reply. Raises
        PreviewCancelled once cancel() was called (from any thread)."""
        if self.finished:
            raise self._ended_elsewhere()
        try:
            reply = self._command("result")
        except BaseException:
            self.cancel()
            raise
        self.polls += 1
        if reply == replies.PENDING:
            if self.finished:
                raise self._ended_elsewhere()
            return None
        if not self._claim():
            raise self._ended_elsewhere()
        return self._finish(reply)

    def wait(self, deadline_s, should_stop=None):
        """Polls with the client's backoff until the outcome, and returns it. The deadline
        is hard: DeadlineExceeded comes at deadline_s after the start. On the deadline,
        when should_stop() answers True (PreviewAbandoned) or on any exception meanwhile,
        cancels the job (its release finishes in the background if the run is still
        ending), then raises."""
        try:
            while True:
                outcome = self.poll()
                if outcome is not None:
                    return outcome
                if should_stop is not None and should_stop():
                    raise PreviewAbandoned("the caller stopped waiting", self.token)
                waited = time.monotonic() - self._began
                left = deadline_s - waited
                if left <= 0:
                    raise DeadlineExceeded("no result within %.3g s" % deadline_s, self.token)
                self._woken.wait(min(self._client.poll_delay(waited, self._delay), left))
                self._delay = self._client.next_poll_delay(waited, self._delay)
        except BaseException:
            self.cancel()
            raise

    def cancel(self):
        """Cancels the job and releases it without blocking: when the run is still ending
        the client's releaser thread finishes the release. Does nothing once the job has
        finished. Safe from any thread."""
        if not self._claim(cancelling=True):
            return
        self._woken.set()
        try:
            self._command("cancel")
            if not self._release_once():
                self._client._release_later(self)
        except Exception as error:  # best effort: whatever made the caller give up matters more
            log("cancel of job %s: %s" % (self.token, error), DEBUG)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cancel()

    # ------------------------------------------------------------------ internals
    def _command(self, name):
        return self._client.command("%s%s/%s" % (self._prefix, name, self.token))

    def _finish(self, reply):
        stats, picture = None, None
        try:
            if self.kind == "preview":
                picture = replies.parse_preview(reply)
            if (self.protocol == 2 and reply != replies.CANCELLED
                    and (self.kind == "prepare" or self.with_stats or picture is None)):
                stats = self._stats()
        finally:
            if not self._release_once():
                self._client._release_later(self)
        if self.kind == "prepare":
            if reply != replies.PREPARED:
                raise self._run_error(reply, stats)
            if stats is None:
                raise ProtocolError("prepare: no statistics after the run")
            return stats
        if picture is None:
            raise self._run_error(reply, stats)
        return Preview(picture[1], picture[0], self.requested_ms, stats, self.protocol,
                       self.token, self.polls, time.monotonic() - self._began)

    def _stats(self):
        reply = self._command("stats")
        if reply in (replies.MISSING, replies.PENDING):
            return None
        return replies.Stats.parse(reply)

    def _release_once(self):
        """One release: True when the add-on dropped the job (or never knew it), False
        while a cancelled run is still ending ("busy")."""
        reply = self._command("release")
        if reply in (replies.RELEASED, replies.MISSING):
            return True
        if reply == replies.BUSY:
            return False
        log("release of job %s: unexpected reply %s" % (self.token, replies.show(reply)),
            DEBUG)
        return True

    def _run_error(self, reply, stats):
        what, token = self.kind, self.token
        if reply == replies.FAILED:
            cause = " (%s in phase %s)" % (stats.failure, stats.phase) if stats else ""
            return PreviewFailed("%s failed%s" % (what, cause), token, stats)
        if reply == replies.TIMEOUT:
            return PreviewTimeout("%s: the add-on's time budget ran out" % what, token, stats)
        if reply == replies.CANCELLED:
            return PreviewCancelled("%s was cancelled" % what, token, stats)
        if reply == replies.MISSING:
            return NotFound("%s: the job is gone (a newer start preempted it, or its media "
                            "was closed)" % what)
        if reply == replies.BUSY:
            return Busy("%s: the add-on answered busy" % what)
        return replies.unexpected(reply, what + " result")
