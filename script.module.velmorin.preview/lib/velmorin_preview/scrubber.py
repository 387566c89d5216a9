# SPDX-License-Identifier: GPL-2.0-or-later
"""Previews for a seek bar: feed it positions as fast as a drag makes them.

    scrubber = Scrubber(client, resource, on_picture=show)   # show(picture) on its thread
    scrubber.seek(ms)          # from the UI thread, as often as the slider moves
    scrubber.seek(ms, final=True)  # where the user let go: this one may not wait
    scrubber.stop()            # or leave a with block; also ends on Kodi's abort

One worker thread does all the work: it keeps at most one job in the add-on, always takes
the newest position when it is free (positions given meanwhile are merged into it; a
final position, where the user let go, also ends the job of another one at once), and
hands each picture to on_picture in the order of the positions, never an older picture
after a newer one. A preview shows the key frame at or before the position, so pictures
are cached by the time they show: a cached picture of key frame K asked for at time T
answers every position in K..T at once. When the positions stop for `idle_s`, it fetches
the neighbouring key frames (the one before, and the one a key-frame interval later, once
two neighbours have shown the interval), so small steps answer from the cache.
"""
import collections
import threading
import time

from . import kodi
from .client import RUN_LIMIT_S, check_time
from .errors import PreviewAbandoned, PreviewError

WAIT_SLICE_S = 0.1  # how often an idle worker looks at Kodi's abort flag


class ScrubPicture:
    """One picture for a position. jpeg; time_ms: the key frame it shows; position_ms: the
    position it answers; cached: it came from the cache; age_s: from the seek() of that
    position to the hand-over; run_s: the preview's own time, start to picture (0 when
    cached); sequence: the position's number (increasing with seek())."""

    __slots__ = ("jpeg", "time_ms", "position_ms", "cached", "age_s", "run_s", "sequence")

    def __init__(self, jpeg, time_ms, position_ms, cached, age_s, sequence, run_s=0.0):
        self.jpeg = jpeg
        self.time_ms = time_ms
        self.position_ms = position_ms
        self.cached = cached
        self.age_s = age_s
        self.run_s = run_s
        self.sequence = sequence

    def __repr__(self):
        return ("ScrubPicture(time_ms=%d, position_ms=%d, cached=%s, age_s=%.3f, jpeg=%d bytes)"
                % (self.time_ms, self.position_ms, self.cached, self.age_s, len(self.jpeg)))


class PictureCache:
    """Pictures by the key-frame time they show, each with the latest time known to show
    it; least recently used out first once the JPEGs pass max_bytes. Not thread-safe: the
    scrubber's worker owns it."""

    def __init__(self, max_bytes):
        self.max_bytes = max_bytes
        self.bytes = 0
        self._entries = collections.OrderedDict()  # key-frame ms -> [jpeg, covered up to ms]

    def __len__(self):
        return len(self._entries)

    def lookup(self, time_ms):
        """(key-frame ms, jpeg) of a picture known to be the one at time_ms, or None."""
        for key, (jpeg, until) in self._entries.items():
            if key <= time_ms <= until:
                self._entries.move_to_end(key)
                return key, jpeg
        return None

    def covers(self, time_ms):
        return any(key <= time_ms <= until for key, (_, until) in self._entries.items())

    def put(self, key_ms, asked_ms, jpeg):
        entry = self._entries.get(key_ms)
        if entry is not None:
            entry[1] = max(entry[1], asked_ms)
            self._entries.move_to_end(key_ms)
            return
        if len(jpeg) > self.max_bytes:
            return
        self._entries[key_ms] = [jpeg, max(key_ms, asked_ms)]
        self.bytes += len(jpeg)
        while self.bytes > self.max_bytes:
            _, (old, _) = self._entries.popitem(last=False)
            self.bytes -= len(old)

    def interval_ms(self):
        """The smallest distance between two key frames known to be neighbours (a picture
        known to cover up to the next key frame), or None."""
        gaps = [following - key for key, (_, until) in self._entries.items()
                for following in (until + 1,) if following in self._entries]
        return min(gaps) if gaps else None


class Scrubber:
    """Newest-wins previews of one resource for a seek bar (see the module's text).

    client: a Client; resource: a resource id of its server (or give size and container).
    on_picture(ScrubPicture): called on the worker thread (keep it short: the next
    position waits for it; an exception it raises is logged). on_error(position_ms, error):
    optional, for positions that got no picture. cache_bytes: bound of the cached JPEGs.
    prefetch: fetch the neighbouring key frames after idle_s without new positions.
    monitor: Kodi's xbmc.Monitor (default inside Kodi): the worker ends on its abort.

    Threads: seek(), stop(), wait_idle() from any thread. Fields after "guarded by _cond"
    are shared; the cache and the job are the worker's own.
    """

    def __init__(self, client, resource, on_picture, on_error=None, cache_bytes=8 << 20,
                 prefetch=True, idle_s=0.3, monitor=None, deadline_s=RUN_LIMIT_S + 1.0,
                 size=None, container=None):
        self._client = client
        self._resource = resource
        self._media = {"size": size, "container": container}
        self._on_picture = on_picture
        self._on_error = on_error
        self._prefetch_on = prefetch
        self._idle_s = idle_s
        self._deadline_s = deadline_s
        self._monitor = monitor if monitor is not None else kodi.default_monitor()
        self.cache = PictureCache(cache_bytes)  # worker's own
        self._job = None    # the job in the add-on: set by the worker, read by stop()
        self._shown_key = None                   # worker's own: key frame last answered
        self._cond = threading.Condition()
        # guarded by _cond:
        self._wanted = None      # (position ms, sequence, monotonic time of the seek, final)
        self._sequence = 0       # sequence of the newest seek()
        self._done = 0           # sequence of the newest position answered (or failed)
        self._delivered = 0      # sequence of the newest picture handed over
        self._last_seek = 0.0
        self._prefetch = []      # positions to fetch for the cache when idle
        self._busy = False       # the worker holds a task
        self._stopping = False
        self.jobs = 0            # jobs started in the add-on
        self.hits = 0            # positions answered from the cache
        self.ended_by = None     # "stopped", "abort" or "error: ..." once the worker ends
        self._thread = threading.Thread(target=self._run, name="velmorin-scrubber",
                                        daemon=True)
        self._thread.start()

    # ------------------------------------------------------------------ any thread
    def seek(self, position_ms, final=False):
        """The slider is at position_ms now; returns at once. final: the user let go here,
        so a job still running for another position is given up for this one (a job
        already running for this very position is kept: its picture answers it)."""
        position_ms = check_time(position_ms)
        with self._cond:
            self._sequence += 1
            self._last_seek = time.monotonic()
            self._wanted = (position_ms, self._sequence, self._last_seek, bool(final))
            self._cond.notify_all()

    def stop(self, timeout_s=5.0):
        """Ends the worker: the job in the add-on is cancelled and released. True when the
        worker has ended within timeout_s."""
        with self._cond:
            self._stopping = True
            self._cond.notify_all()
        job = self._job
        if job is not None:
            job.cancel()
        if threading.current_thread() is not self._thread:
            self._thread.join(timeout_s)
        return not self._thread.is_alive()

    def wait_idle(self, timeout_s, prefetch=True):
        """Waits until every position is answered (and, with prefetch, the neighbours are
        fetched too); True when that happened within timeout_s."""
        def idle():
            return (self.ended_by is not None
                    or (not self._busy and self._done == self._sequence
                        and not (prefetch and self._prefetch)))
        with self._cond:
            return self._cond.wait_for(idle, timeout_s)

    @property
    def alive(self):
        return self._thread.is_alive()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # ------------------------------------------------------------------ worker thread
    def _aborted(self):
        return self._monitor is not None and self._monitor.abortRequested()

    def _next_task(self):
        """("seek", position, sequence, asked at) or ("prefetch", position), or None to end."""
        with self._cond:
            self._busy = False
            self._cond.notify_all()
            while True:
                if self._stopping:
                    return None
                if self._aborted():
                    self.ended_by = "abort"
                    return None
                if self._wanted is not None and self._wanted[1] > self._done:
                    self._busy = True
                    return ("seek",) + self._wanted[:3]
                pause = WAIT_SLICE_S
                if self._prefetch:
                    quiet = time.monotonic() - self._last_seek
                    if quiet >= self._idle_s:
                        self._busy = True
                        return ("prefetch", self._prefetch.pop(0))
                    pause = min(pause, self._idle_s - quiet)
                self._cond.wait(pause)

    def _run(self):
        try:
            while True:
                task = self._next_task()
                if task is None:
                    break
                if task[0] == "seek":
                    self._answer(*task[1:])
                else:
                    self._fetch_neighbour(task[1])
        except Exception as error:  # a fault of ours or of a callback: logged, then ended
            self.ended_by = "error: %s" % error
            kodi.log("scrubber ended: %r" % error, kodi.ERROR)
        finally:
            job = self._job
            if job is not None:
                job.cancel()
            with self._cond:
                if self.ended_by is None:
                    self.ended_by = "stopped"
                self._busy = False
                self._cond.notify_all()

    def _answer(self, position, sequence, asked_at):
        found = self.cache.lookup(position)
        if found is not None:
            self.hits += 1
            self._deliver(found[1], found[0], position, True, asked_at, sequence, 0.0)
            self._plan_neighbours(found[0])
            return
        def should_stop():  # a final position elsewhere overtakes this one
            with self._cond:
                wanted, _, _, final = self._wanted[:4]
                overtaken = final and self._wanted[1] > sequence and wanted != position
            return overtaken or self._should_stop()

        try:
            picture = self._preview(position, should_stop)
        except PreviewError as error:
            with self._cond:
                self._done = max(self._done, sequence)
            if not isinstance(error, PreviewAbandoned) and not self._should_stop():
                kodi.log("no picture at %d ms: %s" % (position, error), kodi.DEBUG)
                if self._on_error is not None:
                    try:
                        self._on_error(position, error)
                    except Exception as failure:  # logged like on_picture's
                        kodi.log("on_error failed: %r" % failure, kodi.ERROR)
            return
        self.cache.put(picture.time_ms, position, picture.jpeg)
        with self._cond:  # the position asked again meanwhile (let go there): this answers it
            if self._wanted[0] == position and self._wanted[1] > sequence:
                sequence, asked_at = self._wanted[1], self._wanted[2]
        self._deliver(picture.jpeg, picture.time_ms, position, False, asked_at, sequence,
                      picture.elapsed_s)
        self._plan_neighbours(picture.time_ms)

    def _fetch_neighbour(self, position):
        if self.cache.covers(position):
            return
        try:
            picture = self._preview(position, self._should_stop_prefetch)
        except PreviewError as error:
            if not isinstance(error, PreviewAbandoned):
                kodi.log("no neighbour at %d ms: %s" % (position, error), kodi.DEBUG)
            return
        self.cache.put(picture.time_ms, position, picture.jpeg)
        if self._shown_key is not None:  # what it taught may show the next neighbour
            self._plan_neighbours(self._shown_key)

    def _preview(self, position, should_stop):
        job = self._client.start(self._resource, position, with_stats=False, **self._media)
        self._job = job
        self.jobs += 1
        try:
            return job.wait(self._deadline_s, should_stop)
        finally:
            self._job = None

    def _should_stop(self):
        return self._stopping or self._aborted()

    def _should_stop_prefetch(self):
        """A neighbour gives way to any new position."""
        with self._cond:
            newer = self._wanted is not None and self._wanted[1] > self._done
        return newer or self._should_stop()

    def _deliver(self, jpeg, time_ms, position, cached, asked_at, sequence, run_s):
        with self._cond:
            self._done = max(self._done, sequence)
            if sequence <= self._delivered or self._stopping or self._aborted():
                return
            self._delivered = sequence
        picture = ScrubPicture(jpeg, time_ms, position, cached, time.monotonic() - asked_at,
                               sequence, run_s)
        try:
            self._on_picture(picture)
        except Exception as error:  # the caller's fault: logged, the scrubber goes on
            kodi.log("on_picture failed for %d ms: %r" % (position, error), kodi.ERROR)

    def _plan_neighbours(self, key_ms):
        self._shown_key = key_ms
        if not self._prefetch_on:
            return
        wanted = []
        if key_ms > 0:
            wanted.append(key_ms - 1)  # the key frame before this one
        interval = self.cache.interval_ms()
        if interval:
            wanted.append(key_ms + interval)  # the next one, if key frames are regular
        wanted = [position for position in wanted
                  if position <= 604800000 and not self.cache.covers(position)]
        with self._cond:
            if self._prefetch != wanted:
                self._prefetch = wanted
                self._cond.notify_all()
