# SPDX-License-Identifier: GPL-2.0-or-later
"""The seek-bar scrubber against the real add-on: newest position wins, pictures never go
back in time, one job at a time, a cache by shown time within its bytes, neighbours
fetched when idle, and a clean end on stop() or Kodi's abort."""
import os
import threading

import pytest

import velmorin_preview as vp
from velmorin_preview.scrubber import PictureCache

from test_job_endings import Monitor
from test_client import KEY_MS, RecordingOpener, Stall

# h264_small.mkv: 320x180 H.264, 20 s, a key frame every 2 s.
VIDEO = "h264_small.mkv"


class Screen:
    """Collects what the scrubber hands over."""

    def __init__(self):
        self.pictures = []

    def __call__(self, picture):
        self.pictures.append(picture)

    def shown(self):
        return [(picture.time_ms, picture.position_ms, picture.cached)
                for picture in self.pictures]


class JobLedger(RecordingOpener):
    """Also checks that no start is sent while the add-on still holds an earlier job."""

    def __init__(self, addon):
        super().__init__(addon)
        self.held, self.overlaps = set(), []
        self.cancel_sent = threading.Event()
        self.results = threading.Condition()
        self.result_count = 0

    def wait_results(self, count, timeout_s):
        """Waits until `count` result commands have been sent in all."""
        with self.results:
            return self.results.wait_for(lambda: self.result_count >= count, timeout_s)

    def __call__(self, url):
        parts = url[len(vp.SCHEME):].split("/")
        if parts[1] == "result":
            with self.results:
                self.result_count += 1
                self.results.notify_all()
        if parts[1] == "start":
            if self.held:
                self.overlaps.append(set(self.held))
            self.held.add(parts[2])
        reply = super().__call__(url)
        if parts[1] == "cancel":
            self.cancel_sent.set()
        if parts[1] == "release" or (parts[1] == "result" and reply == b"missing\n"):
            self.held.discard(parts[2])
        return reply

    def starts(self):
        return [int(url.split("/")[-2]) for url in self.urls if "/start/" in url]


@pytest.fixture
def ledger(addon):
    return JobLedger(addon)


@pytest.fixture
def stalled(server, media_dir):
    path = os.path.join(media_dir, VIDEO)
    stall = Stall(path)
    yield stall, server.add(stall, size=os.path.getsize(path), container="matroska")
    stall.gate.set()


def test_a_drag_is_merged_into_its_newest_position(server, ledger, stalled):
    stall, resource = stalled
    screen = Screen()
    client = vp.Client(server=server, opener=ledger)
    with vp.Scrubber(client, resource, screen, prefetch=False) as scrubber:
        scrubber.seek(1000)
        assert stall.reached.wait(5)  # the first job is inside the source
        for position in range(2000, 16000, 250):  # a drag while it is held up
            scrubber.seek(position)
        stall.gate.set()
        assert scrubber.wait_idle(20)
        scrubber.seek(15100)  # already answered by the newest picture
        assert scrubber.wait_idle(20)
    assert ledger.starts() == [1000, 15750]
    assert screen.shown() == [(0, 1000, False), (14000, 15750, False), (14000, 15100, True)]
    sequences = [picture.sequence for picture in screen.pictures]
    assert sequences == sorted(sequences) and ledger.overlaps == []
    assert all(picture.age_s >= 0 for picture in screen.pictures)


def test_a_final_position_overtakes_the_running_job(server, ledger, stalled):
    stall, resource = stalled
    screen = Screen()
    client = vp.Client(server=server, opener=ledger)
    with vp.Scrubber(client, resource, screen, prefetch=False) as scrubber:
        scrubber.seek(1000)
        assert stall.reached.wait(5)
        scrubber.seek(9000)
        scrubber.seek(15750, final=True)  # let go here: the job for 1000 is given up
        assert ledger.cancel_sent.wait(5)
        assert ledger.token_of("cancel") == ledger.token_of("start")
        stall.gate.set()
        assert scrubber.wait_idle(20)
    assert ledger.starts() == [1000, 15750]
    assert screen.shown() == [(14000, 15750, False)]


def test_letting_go_at_the_running_position_keeps_its_job(server, ledger, stalled):
    stall, resource = stalled
    screen = Screen()
    client = vp.Client(server=server, opener=ledger)
    with vp.Scrubber(client, resource, screen, prefetch=False) as scrubber:
        scrubber.seek(5000)
        assert stall.reached.wait(5)
        scrubber.seek(5000, final=True)  # let go where the job already works
        # Two more polls: the job has looked at the final position in between.
        with ledger.results:
            polled = ledger.result_count
        assert ledger.wait_results(polled + 2, 10)
        stall.gate.set()
        assert scrubber.wait_idle(20)
        assert not ledger.cancel_sent.is_set()
    assert ledger.starts() == [5000]
    # One picture, handed over as the answer to the final position.
    assert screen.shown() == [(4000, 5000, False)]
    assert screen.pictures[0].sequence == 2


def test_neighbours_are_fetched_when_idle(client, server, media_dir):
    resource = server.add(os.path.join(media_dir, VIDEO))
    screen = Screen()
    with vp.Scrubber(client, resource, screen, idle_s=0) as scrubber:
        scrubber.seek(9000)
        assert scrubber.wait_idle(20)
        assert scrubber.cache.interval_ms() == KEY_MS  # learned from 6000 and 8000
        assert scrubber.jobs == 3  # the position, the key frame before, the one after
        for position in (7000, 6000, 10000, 8500):  # the neighbours answer from the cache
            scrubber.seek(position)
            assert scrubber.wait_idle(20)
    assert screen.shown() == [(8000, 9000, False), (6000, 7000, True), (6000, 6000, True),
                              (10000, 10000, True), (8000, 8500, True)]


@pytest.mark.parametrize("ending", ["stop", "abort"])
def test_ends_cleanly_while_a_job_is_held(server, ledger, stalled, ending):
    stall, resource = stalled
    screen, monitor = Screen(), Monitor()
    client = vp.Client(server=server, opener=ledger)
    scrubber = vp.Scrubber(client, resource, screen, monitor=monitor)
    scrubber.seek(5000)
    assert stall.reached.wait(5)
    if ending == "stop":
        assert scrubber.stop(10)
    else:
        monitor.abort.set()
        scrubber._thread.join(10)
    assert not scrubber.alive and scrubber.ended_by == ("stopped" if ending == "stop"
                                                        else "abort")
    stall.gate.set()  # the cancelled run can end now, and its release go through
    assert client.flush_releases(10)
    token = ledger.token_of("start")
    assert client.command("session/result/" + token) == b"missing\n"
    assert screen.pictures == []


def test_seeks_from_many_threads_end_on_the_last_one(client, server, media_dir):
    resource = server.add(os.path.join(media_dir, VIDEO))
    screen = Screen()
    with vp.Scrubber(client, resource, screen, prefetch=False) as scrubber:
        threads = [threading.Thread(target=lambda base=base: [scrubber.seek(base + step * 10)
                                                               for step in range(50)])
                   for base in (1000, 7000, 13000)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        scrubber.seek(19999)
        assert scrubber.wait_idle(20)
    times = [picture.time_ms for picture in screen.pictures]
    sequences = [picture.sequence for picture in screen.pictures]
    assert times[-1] == 18000 and sequences == sorted(set(sequences))


def test_a_failing_callback_is_logged_and_the_scrubber_goes_on(client, server, media_dir,
                                                               caplog):
    resource = server.add(os.path.join(media_dir, VIDEO))
    screen = Screen()

    def show(picture):
        screen(picture)
        if len(screen.pictures) == 1:
            raise RuntimeError("skin gone")

    with vp.Scrubber(client, resource, show, prefetch=False) as scrubber:
        for position in (3000, 11000):
            scrubber.seek(position)
            assert scrubber.wait_idle(20)
        assert scrubber.alive
    assert [picture.time_ms for picture in screen.pictures] == [2000, 10000]
    assert "skin gone" in caplog.text


CACHE_CASES = [
    # (puts as (key, asked, size), limit, lookups as (time, expected key or None))
    ([(4000, 5000, 10)], 100, [(3999, None), (4000, 4000), (5000, 4000), (5001, None)]),
    ([(4000, 4500, 10), (4000, 5200, 10)], 100, [(5200, 4000)]),          # coverage grows
    ([(0, 10, 40), (2000, 2010, 40), (4000, 4010, 40)], 100,               # oldest out
     [(5, None), (2005, 2000), (4005, 4000)]),
    ([(0, 10, 40), (2000, 2010, 40), (0, 5, 40), (4000, 4010, 40)], 100,   # least recent
     [(5, 0), (2005, None), (4005, 4000)]),
    ([(0, 10, 101)], 100, [(5, None)]),                                    # too big to keep
]


@pytest.mark.parametrize("puts, limit, lookups", CACHE_CASES)
def test_picture_cache(puts, limit, lookups):
    cache = PictureCache(limit)
    for key, asked, size in puts:
        cache.put(key, asked, b"j" * size)
        assert cache.bytes <= limit
    for time_ms, expected in lookups:
        found = cache.lookup(time_ms)
        assert (found[0] if found else None) == expected, time_ms


def test_picture_cache_learns_the_interval_only_from_neighbours():
    cache = PictureCache(1000)
    cache.put(8000, 9000, b"j")
    cache.put(2000, 3000, b"j")
    assert cache.interval_ms() is None  # 2000 and 8000 need not be neighbours
    cache.put(6000, 7999, b"j")
    assert cache.interval_ms() == 2000
