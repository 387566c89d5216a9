# SPDX-License-Identifier: GPL-2.0-or-later
"""The client module against the real add-on library (no Kodi): previews, prepare, lease,
close, a stalled source, cancelling, protocol 1."""
import os
import threading
import time

import pytest

import velmorin_preview as vp

# h264_small.*: 320x180 H.264, 20 s, a key frame every 2 s (tests/media/make_test_media.sh).
PICTURE = (320, 180)
KEY_MS = 2000


def jpeg_size(data):
    """(width, height) from the first SOF segment."""
    assert data[:2] == b"\xff\xd8" and data[-2:] == b"\xff\xd9"
    position = 2
    while position + 9 <= len(data):
        marker, length = data[position + 1], int.from_bytes(data[position + 2:position + 4],
                                                           "big")
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            return (int.from_bytes(data[position + 7:position + 9], "big"),
                    int.from_bytes(data[position + 5:position + 7], "big"))
        position += 2 + length
    raise AssertionError("no SOF segment")


def media(media_dir, name):
    return os.path.join(media_dir, name)


class Stall:
    """A callable source that serves the file's bytes, holding every read from `after`
    bytes on until released."""

    def __init__(self, path, after=0):
        with open(path, "rb") as handle:
            self.data = handle.read()
        self.after = after
        self.gate = threading.Event()
        self.reached = threading.Event()

    def __call__(self, offset, length):
        if offset + length > self.after:
            self.reached.set()
            self.gate.wait(30)
        return self.data[offset:offset + length]


class RecordingOpener:
    """Passes commands to the add-on and keeps their URLs (to learn a job's token)."""

    def __init__(self, addon):
        self.addon = addon
        self.urls = []

    def __call__(self, url):
        self.urls.append(url)
        return self.addon.command(url)

    def token_of(self, command):
        for url in self.urls:
            parts = url[len(vp.SCHEME):].split("/")
            if command in parts:
                return parts[parts.index(command) + 1]
        return None


def test_capabilities(client):
    assert client.capabilities(1)["session_protocol"] == 2
    assert client.capabilities(2)["prepare"] is True


def test_cold_then_warm_session_preview(client, server, media_dir):
    resource = server.add(media(media_dir, "h264_small.mkv"))
    cold = client.preview(resource, 5000)
    warm = client.preview(resource, 9000)
    for picture, requested in ((cold, 5000), (warm, 9000)):
        assert picture.time_ms == requested // KEY_MS * KEY_MS
        assert jpeg_size(picture.jpeg) == PICTURE
        assert picture.stats.actual_ms == picture.time_ms
        assert (picture.stats.phase, picture.stats.failure) == ("image", "none")
        assert picture.protocol == 2 and picture.polls >= 1
    assert not cold.stats.warm and cold.stats.open_us > 0
    assert warm.stats.warm and warm.stats.open_us == 0
    assert warm.stats.generation == cold.stats.generation >= 1
    # The add-on's report has exactly the members the client lists (STATS_FIELDS): a missing
    # one fails the parse, one more lands in extra.
    assert cold.stats.extra == {} and warm.stats.extra == {}
    # Every read was one exact range, as the statistics count them.
    requests = server.requests_for(resource)
    assert len(requests) == cold.stats.io_reads + warm.stats.io_reads
    assert sum(entry["sent"] for entry in requests) == cold.stats.io_bytes + warm.stats.io_bytes
    assert all(entry["status"] == 206 and entry["range"] and "-" in entry["range"]
               and not entry["range"].endswith("-") for entry in requests)
    # The jobs were released: their tokens are unknown now.
    assert client.command("session/result/" + warm.token) == b"missing\n"


def test_prepare_lease_keep_alive_and_close(client, server, media_dir):
    resource = server.add(media(media_dir, "h264_small.mp4"))
    stats = client.prepare(resource)
    assert (stats.phase, stats.failure) == ("index", "none")
    assert stats.index_entries > 0 and stats.actual_ms == -1 and stats.generation >= 1
    assert client.lease(resource, stats.generation) is True
    assert client.lease(resource, stats.generation + 1) is False  # a later reopening only
    picture = client.preview(resource, 3000)
    assert picture.time_ms == 2000 and picture.stats.warm
    assert picture.stats.generation == stats.generation

    playing = threading.Event()
    playing.set()
    with client.keep_alive(resource, stats.generation, is_playing=playing.is_set,
                           interval_s=0.05) as keeper:
        deadline = time.monotonic() + 5
        while keeper.leases < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert keeper.leases >= 3
        playing.clear()  # the player left the video
        keeper._thread.join(5)
        assert keeper.ended_by == "not playing"

    assert client.close(resource) is True
    assert client.lease(resource, stats.generation) is False
    # The worker closes the media on its own thread; until then close still answers
    # "closing", afterwards "missing".
    deadline = time.monotonic() + 5
    while client.close(resource) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert client.close(resource) is False
    with client.keep_alive(resource, stats.generation, interval_s=0.05) as keeper:
        keeper._thread.join(5)
        assert (keeper.ended_by, keeper.leases) == ("missing", 0)


def test_prepare_refused_while_a_job_is_held(client, server, media_dir):
    resource = server.add(media(media_dir, "h264_small.mkv"))
    token = vp.new_token()
    size, _ = server.describe(resource)
    assert client.command("session/start/%s/%d/%s/matroska/1000/%d"
                          % (token, server.port, resource, size)) == b"accepted\n"
    with pytest.raises(vp.Busy):
        client.prepare(resource)
    assert client.command("session/cancel/" + token) == b"cancelled\n"
    deadline = time.monotonic() + 10  # the cancelled run ends within its checks
    while client.command("session/release/" + token) == b"busy\n":
        assert time.monotonic() < deadline, "the cancelled job never became releasable"
        time.sleep(0.01)


def test_stalled_source_ends_in_the_addons_timeout(client, server, media_dir):
    path = media(media_dir, "h264_small.mkv")
    stall = Stall(path)
    resource = server.add(stall, size=os.path.getsize(path), container="matroska")
    began = time.monotonic()
    try:
        with pytest.raises(vp.PreviewTimeout) as caught:
            client.preview(resource, 5000, deadline_s=15)
    finally:
        stall.gate.set()
    assert not isinstance(caught.value, vp.DeadlineExceeded)
    assert 4.5 <= time.monotonic() - began < 10
    assert caught.value.stats.failure == "timeout"
    assert client.command("session/result/" + caught.value.token) == b"missing\n"


def test_client_deadline_cancels_and_releases(client, server, media_dir):
    path = media(media_dir, "h264_small.mkv")
    stall = Stall(path)
    resource = server.add(stall, size=os.path.getsize(path), container="matroska")
    try:
        with pytest.raises(vp.DeadlineExceeded) as caught:
            client.preview(resource, 5000, deadline_s=0.3)
    finally:
        stall.gate.set()
    # Cancelled and released (in the background once the run has ended): the token is
    # gone and the engine takes new work.
    assert client.flush_releases(10)
    assert client.command("session/result/" + caught.value.token) == b"missing\n"
    picture = client.preview(server.add(path), 1000)
    assert picture.time_ms == 0


@pytest.mark.parametrize("who", ["caller stops waiting", "another party cancels"])
def test_cancelled_preview(addon, server, media_dir, who):
    path = media(media_dir, "h264_small.mkv")
    stall = Stall(path)
    resource = server.add(stall, size=os.path.getsize(path), container="matroska")
    opener = RecordingOpener(addon)
    client = vp.Client(server=server, opener=opener)
    outcome = {}

    def run():
        try:
            client.preview(resource, 5000, should_stop=stop.is_set)
        except vp.PreviewError as error:
            outcome["error"] = error

    stop = threading.Event()
    worker = threading.Thread(target=run)
    worker.start()
    try:
        assert stall.reached.wait(5), "the add-on never read the source"
        if who == "caller stops waiting":
            stop.set()
            expected = vp.PreviewAbandoned
        else:
            token = opener.token_of("start")
            assert addon.command(vp.SCHEME + "session/cancel/" + token) == b"cancelled\n"
            expected = vp.PreviewCancelled
        worker.join(5)
    finally:
        stall.gate.set()
        worker.join(10)
    assert isinstance(outcome.get("error"), expected), outcome
    assert client.flush_releases(10)
    assert addon.command(vp.SCHEME + "session/result/" + outcome["error"].token) == b"missing\n"


def test_jobs_newer_start_preempts_and_a_dropped_job_is_released(client, server, media_dir):
    path = media(media_dir, "h264_small.mkv")
    resource = server.add(path)
    first = client.start(resource, 3000)
    second = client.start(resource, 13000)
    with pytest.raises(vp.NotFound):  # the second start made the add-on forget the first
        first.wait(5)
    assert second.wait(5).time_ms == 12000
    stall = Stall(path)
    stalled = server.add(stall, size=os.path.getsize(path), container="matroska")
    try:
        with client.start(stalled, 7000) as dropped:
            assert stall.reached.wait(5), "the add-on never read the source"
            assert dropped.poll() is None  # held inside the source: surely pending
        assert dropped.finished
    finally:
        stall.gate.set()
    assert client.flush_releases(10)
    assert client.command("session/result/" + dropped.token) == b"missing\n"


def test_protocol_1_on_request(client, server, media_dir):
    resource = server.add(media(media_dir, "h264_small.mp4"))
    picture = client.preview(resource, 5000, protocol=1)
    assert picture.protocol == 1 and picture.stats is None
    assert picture.time_ms % KEY_MS == 0 and 0 <= picture.time_ms < 20000
    assert jpeg_size(picture.jpeg) == PICTURE
    assert client.command("result/" + picture.token) == b"missing\n"
    # The session engine takes over again afterwards.
    assert client.preview(resource, 7000).time_ms == 6000


def test_failed_preview_names_its_cause(client, server, media_dir):
    path = media(media_dir, "h264_small.mkv")
    with open(path, "rb") as handle:
        data = handle.read()
    garbage = bytes(len(data))  # zeros of the right size: no Matroska header
    resource = server.add(lambda offset, length: garbage[offset:offset + length],
                          size=len(garbage), container="matroska")
    with pytest.raises(vp.PreviewFailed) as caught:
        client.preview(resource, 1000)
    assert caught.value.stats.phase == "open" and caught.value.stats.failure == "decode"
