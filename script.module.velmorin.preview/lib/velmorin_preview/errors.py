# SPDX-License-Identifier: GPL-2.0-or-later
"""Typed exceptions: one per way a command or a preview can end without a picture."""


class PreviewError(Exception):
    """Base class of every error raised by this module."""


class InvalidCommand(PreviewError):
    """The add-on answered "invalid": the command was malformed (bad id, port, size,
    container, time out of range) or a token was reused while its job is current."""


class NotFound(PreviewError):
    """The add-on answered "missing": it knows no such token or resource (released,
    preempted by a newer start, closed, or never started)."""


class Busy(PreviewError):
    """The add-on answered "busy": work of the other protocol is running, a prepare met a
    job that was not released, or a protocol-1 run is still in progress."""


class ProtocolError(PreviewError):
    """A reply that no command of the add-on produces here: an empty reply (which is also
    what Kodi gives when the add-on is not installed or the open failed) or unknown bytes."""

    def __init__(self, message, reply=b""):
        super().__init__(message)
        self.reply = reply


class RunError(PreviewError):
    """A run ended without a picture. `stats` is the add-on's statistics of the run
    (protocol 2; None when they could not be read), `token` the job's token."""

    def __init__(self, message, token="", stats=None):
        super().__init__(message)
        self.token = token
        self.stats = stats


class PreviewFailed(RunError):
    """The add-on answered "failed": the video could not be read or decoded.
    stats.failure says why ("range", "read_limit" or "decode")."""


class PreviewTimeout(RunError):
    """The add-on answered "timeout": the run used up the add-on's own time budget
    (5 s for a preview, 10 s for a prepare)."""


class PreviewCancelled(RunError):
    """The add-on answered "cancelled": someone cancelled the job."""


class DeadlineExceeded(RunError):
    """The caller's deadline passed while the run was still pending; the client has
    cancelled the job and released it."""


class PreviewAbandoned(RunError):
    """The caller gave up (its should_stop callback answered True, or an exception left
    the wait); the client has cancelled the job and released it."""
