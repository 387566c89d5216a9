# SPDX-License-Identifier: GPL-2.0-or-later
"""The checks of each step the driver recorded: the replies of the single opens, the
previews of both protocols against the media server's requests, the client module's
previews, and the demo on screen.
"""
import base64
import json
import os
import re

from e2e_common import CLIENT_MODULE_ID, Failure, expect
from e2e_plan import (DRAG, DURATION_MS, HDR_MAX_HUE_ERROR, HDR_MIN_SATURATION_RATIO,
                      HDR_REFERENCE, KEY_FRAME_MS, MISSING, PICTURE_SIZE, SEEKBAR_KEY_MS)
from pictures import (bar_hues_and_saturations, frame_as_shown, jpeg_size, mean_difference,
                      png_pixels, region)

STATS_KEYS = ["warm", "decoder_warm", "generation", "elapsed_us", "open_us", "seek_us",
              "packet_us", "decode_us", "image_us", "io_us", "io_bytes", "io_reads",
              "index_entries", "actual_ms", "candidates", "phase", "failure"]


def reply_of(call):
    return base64.b64decode(call["reply_b64"])


def show(data, limit=160):
    text = repr(data[:limit])
    return text + ("... (%d bytes)" % len(data) if len(data) > limit else "")


def check_preview(data):
    """Checks a preview result; returns its time in milliseconds and the JPEG size."""
    match = re.match(rb"VLP1\n(0|[1-9][0-9]*)\n", data)
    expect(match, "not a preview result: " + show(data))
    picture = data[match.end():]
    expect(100 <= len(picture) <= 524288, "JPEG of %d bytes" % len(picture))
    size = jpeg_size(picture)
    expect(size == PICTURE_SIZE, "picture is %dx%d, expected %dx%d" % (size + PICTURE_SIZE))
    return int(match.group(1)), len(picture)


def check_stats(data):
    text = data.decode("utf-8", "replace")
    expect(text.endswith('"}\n') and " " not in text, "stats document: " + show(data))
    document = json.loads(text)
    expect(list(document) == STATS_KEYS, "stats members: %s" % list(document))
    return document


def calls_by_label(step):
    found = {}
    for call in step.get("calls", []):
        found.setdefault(call["label"], []).append(call)
    return found


def check_session_preview(step, plan_step, server):
    calls = calls_by_label(step)
    expect(len(calls.get("start", [])) == len(plan_step["runs"]),
           "the driver did not reach every start")
    generation, notes, io_reads, io_bytes = None, [], 0, 0
    for index, run in enumerate(plan_step["runs"]):
        start, result, stats = calls["start"][index], calls["result"][index], calls["stats"][index]
        expect(reply_of(start) == b"accepted\n", "start at %d ms: %s"
               % (run["time_ms"], show(reply_of(start))))
        actual_ms, jpeg_bytes = check_preview(reply_of(result))
        wanted_ms = run["time_ms"] // KEY_FRAME_MS * KEY_FRAME_MS
        expect(actual_ms == wanted_ms, "picture at %d ms for %d ms; the key frame at or before "
               "it is at %d ms" % (actual_ms, run["time_ms"], wanted_ms))
        document = check_stats(reply_of(stats))
        expect(document["phase"] == "image" and document["failure"] == "none",
               "stats of a good run: %s" % document)
        expect(document["actual_ms"] == actual_ms, "stats actual_ms %s, picture at %d ms"
               % (document["actual_ms"], actual_ms))
        expect(document["generation"] >= 1, "generation %s" % document["generation"])
        if index == 0:
            expect(not document["warm"], "the first run found warm media: %s" % document)
            generation = document["generation"]
        else:
            expect(document["warm"] and document["open_us"] == 0,
                   "a start on the open media did not reuse it: %s" % document)
            expect(document["generation"] == generation, "generation changed from %d to %d"
                   % (generation, document["generation"]))
        io_reads += document["io_reads"]
        io_bytes += document["io_bytes"]
        notes.append("%d ms -> %d ms, %d-byte JPEG, %d polls, %.0f ms to result, warm=%s, "
                     "elapsed_us=%d, io_reads=%d, io_bytes=%d"
                     % (run["time_ms"], actual_ms, jpeg_bytes, result["polls"], result["ms"],
                        document["warm"], document["elapsed_us"], document["io_reads"],
                        document["io_bytes"]))
    expect(reply_of(calls["lease"][0]) == b"retained\n",
           "lease/R/%d: %s" % (generation, show(reply_of(calls["lease"][0]))))
    expect(reply_of(calls["close"][0]) == b"closing\n",
           "close: %s" % show(reply_of(calls["close"][0])))
    expect(reply_of(calls["result_after_close"][0]) == MISSING,
           "result after close: %s" % show(reply_of(calls["result_after_close"][0])))
    requests = server.requests_for(plan_step["resource"])
    open_ended = [entry["range"] for entry in requests
                  if not re.fullmatch(r"bytes=\d+-\d+", entry["range"] or "")]
    expect(not open_ended, "session reads without an exact byte range: %s" % open_ended[:5])
    sent = sum(entry["sent"] for entry in requests)
    expect(io_reads == len(requests) and io_bytes == sent,
           "stats count %d reads / %d bytes, the server saw %d requests / %d bytes"
           % (io_reads, io_bytes, len(requests), sent))
    return notes


def check_legacy_preview(step, plan_step, server):
    calls = calls_by_label(step)
    start = reply_of(calls["start"][0])
    expect(start == b"accepted\n", "start: " + show(start))
    result = calls["result"][0]
    actual_ms, jpeg_bytes = check_preview(reply_of(result))
    expect(actual_ms % KEY_FRAME_MS == 0 and 0 <= actual_ms < DURATION_MS,
           "picture at %d ms is not a key frame of the file" % actual_ms)
    expect(reply_of(calls["release"][0]) == b"released\n",
           "release: " + show(reply_of(calls["release"][0])))
    expect(reply_of(calls["result_after_release"][0]) == MISSING,
           "result after release: " + show(reply_of(calls["result_after_release"][0])))
    requests = server.requests_for(plan_step["resource"])
    expect(requests and all(entry["status"] in (200, 206) for entry in requests),
           "media requests: %s" % requests[:5])
    return ["%d ms -> %d ms, %d-byte JPEG, %d polls, %.0f ms to result, %d HTTP requests"
            % (plan_step["time_ms"], actual_ms, jpeg_bytes, result["polls"], result["ms"],
               len(requests))]


def check_driver_result(result, steps, expected, server):
    failures, lines = [], []
    if result.get("error"):
        failures.append("driver error:\n" + result["error"])
    by_name = {step["name"]: step for step in result.get("steps", [])}
    for plan_step in steps:
        name = plan_step["name"]
        step = by_name.get(name)
        try:
            expect(step is not None, "the driver did not run it")
            expect(not step.get("error"), "driver error:\n%s" % step.get("error"))
            if plan_step["kind"] == "open":
                reply = reply_of(step["calls"][0])
                expect(reply == expected[name], "%s -> %s, expected %s"
                       % (plan_step["command"], show(reply), show(expected[name])))
                notes = []
            elif plan_step["kind"] == "session_preview":
                notes = check_session_preview(step, plan_step, server)
            else:
                notes = check_legacy_preview(step, plan_step, server)
            lines.append("PASS  " + name)
            lines.extend("        " + note for note in notes)
        except (Failure, KeyError, IndexError, ValueError) as error:
            lines.append("FAIL  %s: %s" % (name, error))
            failures.append(name)
            if step is not None and plan_step["kind"] != "open":
                for call in step.get("calls", []):
                    lines.append("        %s %s -> %s" % (call["label"], call["url"],
                                                          show(reply_of(call), 100)))
    return failures, lines


def check_module_preview(step, home):
    expect(os.path.realpath(step["module_file"]).startswith(
        os.path.realpath(os.path.join(home, "addons", CLIENT_MODULE_ID, "lib"))),
        "Kodi imported the module from %s, not from the installed add-on"
        % step["module_file"])
    notes = []
    for index, preview in enumerate(step["previews"]):
        wanted = preview["requested_ms"] // KEY_FRAME_MS * KEY_FRAME_MS
        expect(preview["shown_ms"] == wanted, "picture at %d ms for %d ms"
               % (preview["shown_ms"], preview["requested_ms"]))
        size = jpeg_size(base64.b64decode(preview["jpeg_b64"]))
        expect(size == PICTURE_SIZE, "picture is %dx%d" % size)
        stats = preview["stats"]
        expect(stats["warm"] == (index > 0), "warm=%s in preview %d" % (stats["warm"], index))
        notes.append("module: %d ms -> %d ms, %d polls, %.1f ms, add-on elapsed_us=%d"
                     % (preview["requested_ms"], preview["shown_ms"], preview["polls"],
                        preview["ms"], stats["elapsed_us"]))
    expect(step["lease"] is True and step["close"] is True,
           "lease %s, close %s" % (step["lease"], step["close"]))
    expect(step["legacy_shown_ms"] % KEY_FRAME_MS == 0, "protocol-1 picture at %s ms"
           % step["legacy_shown_ms"])
    return notes


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2] if ordered else float("nan")


def check_demo(step, plan_step):
    """Behaviour only: the picture left on screen is the released position's key frame,
    and no picture for an older position went on screen after one for a newer. The
    figures are printed."""
    report = step["report"]
    expect(not report.get("error"), "the demo failed: %s" % report.get("error"))
    drag, shown, final = report["drag"], report["shown"], report["final"]
    expect(final is not None, "the released position's picture never went on screen "
           "(%d pictures shown)" % len(shown))
    wanted_ms = drag["release_ms"] // SEEKBAR_KEY_MS * SEEKBAR_KEY_MS
    expect(final["time_ms"] == wanted_ms, "the final picture shows %d ms, the key frame of "
           "the released position %d ms is at %d ms" % (final["time_ms"], drag["release_ms"],
                                                        wanted_ms))
    expect(shown[-1]["sequence"] == final["sequence"], "a picture followed the final one")
    sequences = [entry["sequence"] for entry in shown]
    expect(all(a < b for a, b in zip(sequences, sequences[1:])),
           "an older position's picture followed a newer one: %s" % sequences)
    for entry in shown:
        expect(0 <= entry["position_ms"] - entry["time_ms"] < SEEKBAR_KEY_MS,
               "picture of %d ms shown for %d ms" % (entry["time_ms"], entry["position_ms"]))
    expect(report.get("screenshot_taken"), "the demo could not take a screenshot")

    # On screen: the final key frame, and clearly not its neighbours.
    width, height, pixels = png_pixels(plan_step["args"]["screenshot"])
    screen_w, screen_h = report["screen"]
    x, y, w, h = report["picture_rect"]
    inset = 6
    outer = [int(x * width / screen_w), int(y * height / screen_h),
             int(w * width / screen_w), int(h * height / screen_h)]
    inner = [int((x + inset) * width / screen_w), int((y + inset) * height / screen_h),
             int((w - 2 * inset) * width / screen_w), int((h - 2 * inset) * height / screen_h)]
    on_screen = region(pixels, width, inner)
    differences = {}
    for time_ms in (wanted_ms - SEEKBAR_KEY_MS, wanted_ms, wanted_ms + SEEKBAR_KEY_MS):
        differences[time_ms] = mean_difference(on_screen, frame_as_shown(
            plan_step["args"]["video"], time_ms, outer[2], outer[3], inner[0] - outer[0],
            inner[1] - outer[1]))
    expect(differences[wanted_ms] < 12 and differences[wanted_ms] == min(differences.values()),
           "the screenshot is not the key frame at %d ms (mean difference per channel: %s)"
           % (wanted_ms, ", ".join("%d ms %.1f" % item for item in differences.items())))

    released = drag["released_s"]
    during = [entry for entry in shown if entry["t_s"] <= released]
    distinct = len({entry["time_ms"] for entry in during})
    ages = [entry["age_s"] * 1000 for entry in during]
    handed = {time_ms for at, time_ms in report["handed_over"] if at <= released}
    cold = report["cold_preview"]
    ratio = report["release_to_final_s"] / cold["client_s"]
    return [
        "demo: %d positions in %.2f s over %d..%d ms (key frames every %d ms), released at "
        "%d ms; %d pictures on screen during the drag, %d distinct: %.1f pictures/s"
        % (len(drag["positions_ms"]), released, DRAG["from_ms"], DRAG["to_ms"],
           SEEKBAR_KEY_MS, drag["release_ms"], len(during), distinct, distinct / released),
        "demo: age of each shown picture (ms): min %.0f, median %.0f, max %.0f; all: %s"
        % (min(ages, default=float("nan")), median(ages), max(ages, default=float("nan")),
           ", ".join("%.0f" % age for age in ages)),
        "demo: the scrubber handed over %d distinct pictures during the drag (%.1f/s); of "
        "the age of those shown, median %.0f ms until the hand-over, runs of their previews "
        "median %.0f ms (%s); the rest waited for Kodi's GUI (its two calls per picture "
        "took %s ms)"
        % (len(handed), len(handed) / released,median([entry["handed_over_age_s"] * 1000 for entry in during]),
           median([entry["run_s"] * 1000 for entry in during]),
           ", ".join("%.0f" % (entry["run_s"] * 1000) for entry in during),
           ", ".join("%.0f" % (entry["gui_s"] * 1000) for entry in during)),
        "demo: release to final picture %.0f ms; one cold preview of the file %.0f ms "
        "(add-on run %.0f ms, %d bytes in %d reads), a warm one %.0f ms (add-on %.0f ms): "
        "%.2fx the cold preview"
        % (report["release_to_final_s"] * 1000, cold["client_s"] * 1000,
           cold["addon_us"] / 1000, cold["io_bytes"], cold["io_reads"],
           report["warm_preview"]["client_s"] * 1000, report["warm_preview"]["addon_us"] / 1000,
           ratio),
        "demo: scrubber %s; final picture %d ms; screenshot differences %s; %s"
        % (report["scrubber"], final["time_ms"],
           ", ".join("%d ms %.1f" % item for item in differences.items()),
           plan_step["args"]["screenshot"]),
    ]


def check_demo_hdr(step, plan_step, media_dir):
    """The HDR10 clip's picture on screen: hue per bar and mean saturation against the
    tone-mapped reference."""
    report = step["report"]
    expect(not report.get("error"), "the demo failed: %s" % report.get("error"))
    expect(report["final"] is not None, "the clip's picture never went on screen")
    expect(report.get("screenshot_taken"), "the demo could not take a screenshot")
    width, height, pixels = png_pixels(plan_step["args"]["screenshot"])
    screen_w, screen_h = report["screen"]
    x, y, w, h = report["picture_rect"]
    inset = 6
    inner = [int((x + inset) * width / screen_w), int((y + inset) * height / screen_h),
             int((w - 2 * inset) * width / screen_w), int((h - 2 * inset) * height / screen_h)]
    shown = bar_hues_and_saturations(region(pixels, width, inner), inner[2], inner[3])
    with open(os.path.join(media_dir, HDR_REFERENCE), "rb") as reference_file:
        reference = bar_hues_and_saturations(reference_file.read(), 384, 216)
    hue_error = sum(min(abs(a[0] - b[0]), 360 - abs(a[0] - b[0]))
                    for a, b in zip(shown, reference)) / 6
    saturation = sum(bar[1] for bar in shown) / 6
    reference_saturation = sum(bar[1] for bar in reference) / 6
    expect(hue_error <= HDR_MAX_HUE_ERROR and
           saturation >= HDR_MIN_SATURATION_RATIO * reference_saturation,
           "the HDR10 picture on screen is not tone-mapped like the reference: mean hue "
           "error %.1f degrees (at most %.1f), saturation %.3f (reference %.3f, at least "
           "%.0f %% of it)" % (hue_error, HDR_MAX_HUE_ERROR, saturation, reference_saturation,
                              HDR_MIN_SATURATION_RATIO * 100))
    return ["demo HDR10: mean hue error %.2f degrees, saturation %.3f (reference %.3f); "
            "cold preview %.0f ms (add-on run %.0f ms); %s"
            % (hue_error, saturation, reference_saturation,
               report["cold_preview"]["client_s"] * 1000,
               report["cold_preview"]["addon_us"] / 1000, plan_step["args"]["screenshot"])]


def check_client_steps(result, client_steps, home, media_dir):
    failures, lines = [], []
    by_name = {step["name"]: step for step in result.get("steps", [])}
    for plan_step in client_steps:
        name = plan_step["name"]
        step = by_name.get(name)
        try:
            expect(step is not None, "the driver did not run it")
            expect(not step.get("error"), "driver error:\n%s" % step.get("error"))
            if plan_step["kind"] == "module_preview":
                notes = check_module_preview(step, home)
            elif plan_step.get("check") == "hdr":
                notes = check_demo_hdr(step, plan_step, media_dir)
            else:
                notes = check_demo(step, plan_step)
            lines.append("PASS  " + name)
            lines.extend("        " + note for note in notes)
        except (Failure, KeyError, IndexError, ValueError, TypeError) as error:
            lines.append("FAIL  %s: %s" % (name, error))
            failures.append(name)
    return failures, lines
