#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""What the client module adds to a preview, measured against the bare commands.

Both sides drive the real add-on through the host stand-in's C bridge and serve the video
with the module's RangeServer, on warm media (the video stays open between runs):
- bare: start, then result polled until it is not "pending" (back to back, every 1 ms,
  every 20 ms as the real-Kodi driver does), then stats and release; nothing is parsed.
- client: Client.preview (backoff polling, the result and the statistics parsed into a
  Preview and a Stats, release).
Runs alternate between the two so that load on the machine hits both alike. Prints the
median, mean and 90th percentile per preview, the polls, the time beyond the add-on's own
run (its elapsed_us), the floor of four commands no client can avoid (start, the final
result, stats, release), and the cost of the parsing alone.

Usage: client_overhead.py --addon SO --bridge SO --media-dir DIR [--runs N] [--video NAME]
"""
import argparse
import os
import statistics
import sys
import time
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "script.module.velmorin.preview", "lib"))
sys.path.insert(0, os.path.join(ROOT, "tests", "client"))

from addon_bridge import AddonBridge  # noqa: E402
import velmorin_preview as vp  # noqa: E402
from velmorin_preview import replies  # noqa: E402


def bare_preview(addon, port, resource, container, size, time_ms, pause_s):
    """A hand-written client: start, result every pause_s until not "pending", stats,
    release. Returns (wall ms, polls, result reply, add-on elapsed ms, ms of the four
    commands a perfectly timed client cannot avoid: start, the final result, stats,
    release)."""
    token = vp.new_token()
    polls = 0
    clock = time.perf_counter
    began = clock()
    addon.command("%ssession/start/%s/%d/%s/%s/%d/%d" % (vp.SCHEME, token, port, resource,
                                                         container, time_ms, size))
    start_done = clock()
    while True:
        asked = clock()
        reply = addon.command(vp.SCHEME + "session/result/" + token)
        answered = clock()
        polls += 1
        if reply != b"pending\n":
            break
        time.sleep(pause_s)
    stats = addon.command(vp.SCHEME + "session/stats/" + token)
    addon.command(vp.SCHEME + "session/release/" + token)
    ended = clock()
    elapsed_ms = replies.Stats.parse(stats).elapsed_us / 1000  # after the clock stopped
    unavoidable = (start_done - began) + (answered - asked) + (ended - answered)
    return (ended - began) * 1000, polls, reply, elapsed_ms, unavoidable * 1000


PAUSES_S = (0.0, 0.001, 0.02)


def summary(values):
    ordered = sorted(values)
    return "median %7.2f  mean %7.2f  p90 %7.2f" % (
        statistics.median(ordered), statistics.fmean(ordered),
        ordered[int(len(ordered) * 0.9) - 1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--addon", required=True)
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--media-dir", required=True)
    parser.add_argument("--video", action="append")
    parser.add_argument("--runs", type=int, default=60)
    args = parser.parse_args()
    addon = AddonBridge(args.bridge, args.addon)
    with vp.RangeServer() as server:
        client = vp.Client(server=server, opener=addon.command)
        for name in args.video or ["h264_small.mkv", "h264_1080p.mkv"]:
            path = os.path.join(args.media_dir, name)
            resource = server.add(path)
            size, container = server.describe(resource)
            client.preview(resource, 0)  # open the video: every measured run is warm
            times = [(index * 1700) % 6000 for index in range(args.runs)]
            bare = {pause: [] for pause in PAUSES_S}
            client_ms, client_polls, addon_ms, unavoidable_ms = [], [], [], []
            reply = b""
            for time_ms in times:
                for pause in PAUSES_S:
                    wall, polls, reply, elapsed, unavoidable = bare_preview(
                        addon, server.port, resource, container, size, time_ms, pause)
                    bare[pause].append((wall, polls, wall - elapsed))
                    unavoidable_ms.append(unavoidable)
                began = time.perf_counter()
                picture = client.preview(resource, time_ms)
                client_ms.append((time.perf_counter() - began) * 1000)
                client_polls.append(picture.polls)
                addon_ms.append(picture.stats.elapsed_us / 1000)
                assert picture.stats.warm
            document = picture.stats.as_dict()
            stats_text = (("{" + ",".join(
                '"%s":%s' % (k, ("true" if v else "false") if isinstance(v, bool)
                             else ('"%s"' % v if isinstance(v, str) else v))
                for k, v in document.items()) + "}\n").encode())
            parse_us = min(timeit.repeat(lambda: (replies.parse_preview(reply),
                                                  replies.Stats.parse(stats_text)),
                                         number=2000, repeat=5)) / 2000 * 1e6
            floor = statistics.median(unavoidable_ms)
            print("%s (%d warm previews each, %d-byte JPEG)" % (name, len(times), len(reply)))
            print("  add-on run (elapsed_us)            %s ms" % summary(addon_ms))
            print("  the 4 unavoidable commands         median %7.2f ms" % floor)
            for pause in PAUSES_S:
                rows = bare[pause]
                print("  bare, result every %4.1f ms        %s ms, polls median %d, "
                      "beyond the run: median %.2f ms"
                      % (pause * 1000, summary([row[0] for row in rows]),
                         statistics.median([row[1] for row in rows]),
                         statistics.median([row[2] for row in rows])))
            beyond = [c - a for c, a in zip(client_ms, addon_ms)]
            print("  client.preview                     %s ms, polls median %d, "
                  "beyond the run: median %.2f ms"
                  % (summary(client_ms), statistics.median(client_polls),
                     statistics.median(beyond)))
            print("  client overhead over the floor     median %.2f ms per preview "
                  "(client beyond the run - the 4 commands)"
                  % (statistics.median(beyond) - floor))
            print("  parsing result + stats             %.1f us per preview" % parse_us)
    addon.unload()


if __name__ == "__main__":
    main()
