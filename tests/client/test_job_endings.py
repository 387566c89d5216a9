# SPDX-License-Identifier: GPL-2.0-or-later
"""How jobs, leases and polling end when things go wrong: cancels from another thread,
exceptions at every step after a start, deadlines, Kodi's abort (scripted opener)."""
import threading
import time

import pytest

import velmorin_preview as vp
from velmorin_preview.job import PreviewJob

from scripted_addon import JPEG, Script, client_for

ID = "a" * 32


def test_cancel_from_another_thread_ends_the_wait_with_a_preview_error():
    client, script = client_for(start=b"accepted\n", result=[b"pending\n"],
                                cancel=b"cancelled\n", release=b"released\n")
    job = client.start(ID, 1000, size=100, container="mov")
    outcome = {}

    def waiter():
        try:
            job.wait(30)
        except BaseException as error:  # the test wants to see any kind
            outcome["error"] = error

    thread = threading.Thread(target=waiter)
    thread.start()
    assert script.seen["result"].wait(5)
    job.cancel()
    thread.join(10)
    assert isinstance(outcome.get("error"), vp.PreviewCancelled), outcome
    assert job.finished and script.sent.count("cancel") == 1


class Interrupted(BaseException):
    """Stands for Kodi's SystemExit arriving at an unlucky moment."""


@pytest.mark.parametrize("where", ["start reply raises", "SystemExit on the start reply",
                                   "SystemExit entering the wait"])
def test_every_exit_after_a_start_cancels_and_releases(monkeypatch, where):
    start = {"start reply raises": OSError("read failed"),
             "SystemExit on the start reply": SystemExit(0)}.get(where, b"accepted\n")
    client, script = client_for(start=start, result=[b"pending\n"], cancel=b"cancelled\n",
                                release=b"released\n")
    if where == "SystemExit entering the wait":
        def interrupted_wait(self, *args):
            raise SystemExit(0)
        monkeypatch.setattr(PreviewJob, "wait", interrupted_wait)
    with pytest.raises((OSError, SystemExit)):
        client.preview(ID, 1000, size=100, container="mov")
    assert script.sent[-2:] == ["cancel", "release"]


def test_deadline_is_hard_and_the_release_finishes_in_the_background():
    client, script = client_for(start=b"accepted\n", result=[b"pending\n"],
                                cancel=b"cancelled\n", release=[b"busy\n"] * 30 + [b"released\n"])
    began = time.monotonic()
    with pytest.raises(vp.DeadlineExceeded):
        client.preview(ID, 0, size=100, container="mov", deadline_s=0.05)
    # Before, the release was retried on the caller's thread for a second.
    assert time.monotonic() - began < 0.5
    assert client.flush_releases(20)
    assert script.sent.count("release") == 31 and script.sent[-1] == "release"


def test_polling_backs_off_after_the_first_moments():
    client, script = client_for(start=b"accepted\n", result=[b"pending\n"],
                                cancel=b"cancelled\n", release=b"released\n")
    with pytest.raises(vp.DeadlineExceeded):
        client.preview(ID, 0, size=100, container="mov", deadline_s=1.0)
    # Every 4 ms for a whole second would be about 250 result commands.
    assert 10 <= script.sent.count("result") <= 80


def test_a_reply_shorter_than_its_file_is_cut_short():
    class File:  # xbmcvfs.File whose read ended early
        def __init__(self, url):
            self.data = b"VLP1\n0\n" + JPEG

        def size(self):
            return 4096

        def readBytes(self, n):
            chunk, self.data = self.data[:n], self.data[n:]
            return bytearray(chunk)

        def close(self):
            pass

    with pytest.raises(vp.ProtocolError):
        vp.Client(port=4242, opener=File).command("session/result/" + ID)


@pytest.mark.parametrize("resource, time_ms", [
    ("movie/../x", 0), ("A" * 32, 0), ("a" * 31, 0), ("g" * 32, 0),
    (ID, -1), (ID, 604800001)])
def test_ids_and_times_are_checked_before_anything_is_sent(resource, time_ms):
    client, script = client_for(start=b"accepted\n")
    with pytest.raises(ValueError):
        client.start(resource, time_ms, size=100, container="mov")
    assert script.sent == []


class Monitor:
    """xbmc.Monitor's shape: abortRequested() and waitForAbort(seconds)."""

    def __init__(self):
        self.abort = threading.Event()

    def abortRequested(self):
        return self.abort.is_set()

    def waitForAbort(self, seconds):
        return self.abort.wait(seconds)


def test_keep_alive_leases_at_once_and_ends_on_abort():
    script = Script(lease=b"retained\n")
    monitor = Monitor()
    keeper = vp.Client(port=4242, opener=script).keep_alive(ID, 1, interval_s=25,
                                                            monitor=monitor)
    try:
        assert script.seen["lease"].wait(5), "no lease until the first interval passed"
        monitor.abort.set()
        keeper.join(5)
        assert (keeper.alive, keeper.ended_by, keeper.leases) == (False, "abort", 1)
    finally:
        keeper.stop(5)


def test_keep_alive_logs_and_ends_on_any_error(caplog):
    script = Script(lease=RuntimeError("opener broke"))
    keeper = vp.Client(port=4242, opener=script).keep_alive(ID, 1, monitor=Monitor())
    keeper.join(5)
    assert not keeper.alive and keeper.ended_by == "error: opener broke"
    assert "opener broke" in caplog.text


def test_releases_left_end_on_kodis_abort():
    monitor = Monitor()
    waits = []

    class WatchedMonitor(Monitor):  # the releaser must wait through Kodi's monitor
        def waitForAbort(self, seconds):
            waits.append(seconds)
            return monitor.waitForAbort(seconds)

        def abortRequested(self):
            return monitor.abortRequested()

    script = Script(start=b"accepted\n", result=[b"pending\n"], cancel=b"cancelled\n",
                    release=[b"busy\n"])  # the cancelled run never ends
    client = vp.Client(port=4242, opener=script, monitor=WatchedMonitor())
    with pytest.raises(vp.DeadlineExceeded):
        client.preview(ID, 0, size=100, container="mov", deadline_s=0.05)
    while script.sent.count("release") < 3:  # the releaser is at work
        assert not client.flush_releases(0.01)
    assert waits, "the releaser slept past Kodi's monitor"
    monitor.abort.set()
    sent_at_abort = script.sent.count("release")
    # Before, it went on for 11 s after the abort.
    assert client.flush_releases(5)
    assert script.sent.count("release") <= sent_at_abort + 1  # at most one in flight
