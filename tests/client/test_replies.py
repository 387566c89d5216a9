# SPDX-License-Identifier: GPL-2.0-or-later
"""Every reply word of the add-on maps to a result or a typed exception (scripted opener,
no add-on needed)."""
import pytest

import velmorin_preview as vp

from scripted_addon import JPEG, STATS, client_for


OUTCOMES = [
    # (start reply, result replies, expected exception)
    (b"accepted\n", [b"pending\n", b"failed\n"], vp.PreviewFailed),
    (b"accepted\n", [b"timeout\n"], vp.PreviewTimeout),
    (b"accepted\n", [b"cancelled\n"], vp.PreviewCancelled),
    (b"accepted\n", [b"missing\n"], vp.NotFound),
    (b"accepted\n", [b"prepared\n"], vp.ProtocolError),
    (b"accepted\n", [b""], vp.ProtocolError),
    (b"accepted\n", [b"VLP1\n12\nnot a jpeg"], vp.ProtocolError),
    (b"accepted\n", [b"VLP1\n012\n" + JPEG], vp.ProtocolError),
    (b"accepted\n", [b"VLP1\n12\n" + JPEG[:-2]], vp.ProtocolError),  # cut short
    (b"busy\n", [], vp.Busy),
    (b"invalid\n", [], vp.InvalidCommand),
    (b"missing\n", [], vp.NotFound),
    (b"", [], vp.ProtocolError),
]


@pytest.mark.parametrize("start, results, error", OUTCOMES)
def test_preview_outcomes(start, results, error):
    client, script = client_for(start=start, result=results or [b"x"], stats=STATS,
                                release=b"released\n")
    with pytest.raises(error):
        client.preview("a" * 32, 1000, size=100, container="matroska")
    if start == b"accepted\n":
        assert script.sent[-1] == "release"  # every accepted job is released


def test_preview_result_and_stats():
    client, script = client_for(start=b"accepted\n",
                                result=[b"pending\n", b"pending\n", b"VLP1\n4000\n" + JPEG],
                                stats=STATS, release=b"released\n")
    picture = client.preview("a" * 32, 5000, size=100, container="mov")
    assert (picture.time_ms, picture.jpeg, picture.polls) == (4000, JPEG, 3)
    assert picture.stats.generation == 3 and picture.stats.failure == "decode"
    assert script.sent == ["start", "result", "result", "result", "stats", "release"]


def test_failure_carries_the_stats():
    client, _ = client_for(start=b"accepted\n", result=[b"failed\n"], stats=STATS,
                           release=b"released\n")
    with pytest.raises(vp.PreviewFailed) as caught:
        client.preview("a" * 32, 0, size=100, container="mov", with_stats=False)
    assert caught.value.stats.phase == "open" and "decode" in str(caught.value)


def test_deadline_cancels_then_retries_release_while_busy():
    client, script = client_for(start=b"accepted\n", result=[b"pending\n"],
                                cancel=b"cancelled\n",
                                release=[b"busy\n", b"busy\n", b"released\n"])
    with pytest.raises(vp.DeadlineExceeded):
        client.preview("a" * 32, 0, size=100, container="mov", deadline_s=0.02)
    assert client.flush_releases(10)  # the last releases come from the releaser thread
    assert script.sent[-4:] == ["cancel", "release", "release", "release"]


@pytest.mark.parametrize("method, reply, expected", [
    ("lease", b"retained\n", True), ("lease", b"missing\n", False),
    ("lease", b"invalid\n", vp.InvalidCommand), ("lease", b"", vp.ProtocolError),
    ("close", b"closing\n", True), ("close", b"missing\n", False),
    ("close", b"invalid\n", vp.InvalidCommand), ("close", b"busy\n", vp.Busy),
])
def test_lease_and_close_replies(method, reply, expected):
    client, _ = client_for(**{method: reply})
    call = (lambda: client.lease("b" * 32, 1)) if method == "lease" else (
        lambda: client.close("b" * 32))
    if isinstance(expected, bool):
        assert call() is expected
    else:
        with pytest.raises(expected):
            call()


@pytest.mark.parametrize("stats, error", [
    (b"missing\n", vp.ProtocolError),                   # no statistics after a prepare
    (STATS.replace(b'"warm":false', b'"warm":0'), vp.ProtocolError),  # wrong member type
    (STATS.replace(b',"failure":"decode"', b""), vp.ProtocolError),   # member missing
])
def test_prepare_needs_a_well_formed_report(stats, error):
    client, _ = client_for(prepare=b"accepted\n", result=[b"prepared\n"], stats=stats,
                           release=b"released\n")
    with pytest.raises(error):
        client.prepare("a" * 32, size=100, container="matroska")


def test_opener_may_return_a_file_object():
    class File:  # the shape of xbmcvfs.File
        def __init__(self, url):
            self.data, self.closed = b"retained\n", False

        def readBytes(self, n):
            chunk, self.data = self.data[:n], self.data[n:]
            return bytearray(chunk)

        def close(self):
            self.closed = True

    assert vp.Client(port=4242, opener=File).lease("c" * 32, 7) is True


def test_tokens_are_32_lowercase_hex():
    tokens = {vp.new_token() for _ in range(100)}
    assert len(tokens) == 100
    assert all(len(t) == 32 and set(t) <= set("0123456789abcdef") for t in tokens)
