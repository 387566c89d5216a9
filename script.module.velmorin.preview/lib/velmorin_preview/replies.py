# SPDX-License-Identifier: GPL-2.0-or-later
"""The add-on's reply vocabulary and the two structured replies (preview result, stats)."""
import json
import re

from .errors import Busy, InvalidCommand, NotFound, ProtocolError

INVALID = b"invalid\n"
MISSING = b"missing\n"
BUSY = b"busy\n"
ACCEPTED = b"accepted\n"
PENDING = b"pending\n"
CANCELLED = b"cancelled\n"
RELEASED = b"released\n"
RETAINED = b"retained\n"
CLOSING = b"closing\n"
FAILED = b"failed\n"
TIMEOUT = b"timeout\n"
PREPARED = b"prepared\n"

WORDS = frozenset((INVALID, MISSING, BUSY, ACCEPTED, PENDING, CANCELLED, RELEASED, RETAINED,
                   CLOSING, FAILED, TIMEOUT, PREPARED))

_PREVIEW_HEAD = re.compile(rb"VLP1\n(0|[1-9][0-9]{0,11})\n")

# The members of the add-on's statistics report, in its order: the client's one list of them
# (the add-on writes its own in session_engine/stats_members.h; tests/client and
# tests/tools/preview_cli_test.py check the add-on's report against this one).
STATS_FIELDS = ("warm", "decoder_warm", "generation", "elapsed_us", "open_us", "seek_us",
                "packet_us", "decode_us", "image_us", "io_us", "io_bytes", "io_reads",
                "index_entries", "actual_ms", "candidates", "phase", "failure")
_STATS_BOOLS = ("warm", "decoder_warm")
_STATS_TEXTS = ("phase", "failure")


def show(reply, limit=60):
    """A short printable form of a reply for messages."""
    text = repr(bytes(reply[:limit]))
    return text if len(reply) <= limit else "%s... (%d bytes)" % (text, len(reply))


def raise_for_word(reply, command):
    """Raises the typed error of a refusal word; returns nothing for any other reply."""
    if reply == INVALID:
        raise InvalidCommand("%s: the add-on answered invalid" % command)
    if reply == MISSING:
        raise NotFound("%s: the add-on answered missing" % command)
    if reply == BUSY:
        raise Busy("%s: the add-on answered busy" % command)


def unexpected(reply, command):
    raise_for_word(reply, command)
    if not reply:
        return ProtocolError("%s: empty reply (is vfs.velmorin.preview installed and enabled?)"
                             % command, reply)
    return ProtocolError("%s: unexpected reply %s" % (command, show(reply)), reply)


def parse_preview(reply):
    """(shown time in ms, JPEG bytes) of a preview result, or None when reply is none."""
    match = _PREVIEW_HEAD.match(reply)
    if match is None:
        return None
    jpeg = bytes(reply[match.end():])
    if not jpeg.startswith(b"\xff\xd8"):
        raise ProtocolError("preview result without a JPEG: %s" % show(reply), reply)
    if not jpeg.endswith(b"\xff\xd9"):  # a picture cut short has no end marker
        raise ProtocolError("preview result with a JPEG cut short (%d bytes, no end marker)"
                            % len(jpeg), reply)
    return int(match.group(1)), jpeg


class Stats:
    """The add-on's statistics of one protocol-2 run; every member of its report is an
    attribute of the same name (times in microseconds, actual_ms in milliseconds)."""

    __slots__ = STATS_FIELDS + ("extra",)

    def __init__(self, document):
        for name in STATS_FIELDS:
            value = document[name]
            if name in _STATS_BOOLS:
                ok = isinstance(value, bool)
            elif name in _STATS_TEXTS:
                ok = isinstance(value, str)
            else:
                ok = isinstance(value, int) and not isinstance(value, bool)
            if not ok:
                raise ValueError("stats member %s has the wrong type: %r" % (name, value))
            setattr(self, name, value)
        self.extra = {key: value for key, value in document.items() if key not in STATS_FIELDS}

    @classmethod
    def parse(cls, reply):
        try:
            document = json.loads(bytes(reply).decode("utf-8"))
            if not isinstance(document, dict):
                raise ValueError("not an object")
            return cls(document)
        except (ValueError, KeyError, UnicodeDecodeError) as error:
            raise ProtocolError("stats: not a statistics report (%s): %s"
                                % (error, show(reply)), reply)

    def as_dict(self):
        document = {name: getattr(self, name) for name in STATS_FIELDS}
        document.update(self.extra)
        return document

    def __repr__(self):
        return "Stats(%s)" % ", ".join("%s=%r" % (name, getattr(self, name))
                                       for name in STATS_FIELDS)
