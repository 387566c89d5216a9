# SPDX-License-Identifier: GPL-2.0-or-later
"""One job in the add-on (a preview or a prepare), from its accepted start to its release.

Client.preview() and Client.prepare() run a job to its end; Client.start() hands the job
to the caller, who polls it (poll(), e.g. from a UI timer) or waits for it (wait()), and
cancels it when the picture is no longer wanted (cancel(), or leaving a with block). A job
is used from one thread at a time.
"""
import time

from . import replies
from .errors import (Busy, DeadlineExceeded, NotFound, PreviewAbandoned, PreviewCancelled,
                     PreviewFailed, PreviewTimeout, ProtocolError)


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
    once its outcome was read (or it was cancelled), after which the add-on has released
    it."""

    def __init__(self, client, kind, protocol, token, requested_ms, with_stats=True):
        self._client = client
        self.kind = kind
        self.protocol = protocol
        self.token = token
        self.requested_ms = requested_ms
        self.with_stats = with_stats
        self.polls = 0
        self.finished = False
        self._prefix = "session/" if protocol == 2 else ""
        self._began = time.monotonic()
        self._delay = client.poll_first_s

    def poll(self):
        """Asks for the result once. None while the run is pending; else the outcome: a
        Preview (a Stats for a prepare), or the typed error of the reply."""
        if self.finished:
            raise RuntimeError("job %s has finished" % self.token)
        try:
            reply = self._command("result")
        except BaseException:
            self.cancel()
            raise
        self.polls += 1
        if reply == replies.PENDING:
            return None
        return self._finish(reply)

    def wait(self, deadline_s, should_stop=None):
        """Polls with the client's backoff until the outcome, and returns it. On the
        deadline (DeadlineExceeded), when should_stop() answers True (PreviewAbandoned) or
        on any exception meanwhile, cancels and releases the job, then raises."""
        try:
            while True:
                outcome = self.poll()
                if outcome is not None:
                    return outcome
                if should_stop is not None and should_stop():
                    raise PreviewAbandoned("the caller stopped waiting", self.token)
                left = deadline_s - (time.monotonic() - self._began)
                if left <= 0:
                    raise DeadlineExceeded("no result within %.3g s" % deadline_s, self.token)
                time.sleep(min(self._delay, left))
                self._delay = min(self._delay * self._client.poll_factor,
                                  self._client.poll_max_s)
        except BaseException:
            self.cancel()
            raise

    def cancel(self):
        """Cancels the job and releases it; does nothing once it has finished."""
        if self.finished:
            return
        self.finished = True
        try:
            self._command("cancel")
            self._release()
        except Exception:  # best effort: whatever made the caller give up matters more
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cancel()

    # ------------------------------------------------------------------ internals
    def _command(self, name):
        return self._client.command("%s%s/%s" % (self._prefix, name, self.token))

    def _finish(self, reply):
        self.finished = True
        stats, picture = None, None
        try:
            if self.kind == "preview":
                picture = replies.parse_preview(reply)
            if (self.protocol == 2 and reply != replies.CANCELLED
                    and (self.kind == "prepare" or self.with_stats or picture is None)):
                stats = self._stats()
        finally:
            self._release()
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

    def _release(self):
        """Drops the job; waits up to the client's release_grace_s while a cancelled run
        is still ending (the add-on answers "busy" until then)."""
        give_up = time.monotonic() + self._client.release_grace_s
        while True:
            reply = self._command("release")
            if reply in (replies.RELEASED, replies.MISSING):
                return True
            if reply != replies.BUSY or time.monotonic() >= give_up:
                return False
            time.sleep(0.01)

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
