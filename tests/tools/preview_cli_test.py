#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""velmorin-preview end to end: the built tool, the built add-on, generated media.

Usage: preview_cli_test.py --tool PATH --media DIR [--sample PATH] GROUP
GROUP is Errors, Runs or BundledSample (exit 77 when the bundled sample is missing).
"""

import argparse
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

# The members of the add-on's statistics report, in order: the client module's list of them.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "script.module.velmorin.preview"
                       / "lib"))
from velmorin_preview.replies import STATS_FIELDS  # noqa: E402

ARGS = None


def run_tool(*args, cwd=None):
    return subprocess.run([ARGS.tool, *map(str, args)], capture_output=True, text=True, cwd=cwd,
                          timeout=120)


def jpeg_size(data):
    """(width, height) from the first SOF marker of a JPEG; None when it is not one."""
    if data[:2] != b"\xff\xd8" or data[-2:] != b"\xff\xd9":
        return None
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            return None
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if 0xC0 <= marker <= 0xC3:
            height, width = struct.unpack(">HH", data[i + 5:i + 9])
            return width, height
        i += 2 + length
    return None


def stats_lines(stdout):
    return [json.loads(line) for line in stdout.splitlines() if line.startswith("{")]


def user_error_lines(stderr):
    # The add-on's FFmpeg may print its own notices; the tool's lines carry its name.
    return [line for line in stderr.splitlines() if line.startswith("velmorin-preview:")]


class Errors(unittest.TestCase):
    """Each error: exit status 1 (2 for usage), one clear line on stderr, no picture."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.out = Path(self.tmp.name) / "out"

    def tearDown(self):
        self.tmp.cleanup()

    def assert_error(self, result, pattern, status=1):
        self.assertEqual(result.returncode, status, result.stderr)
        lines = user_error_lines(result.stderr)
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertRegex(lines[0], pattern)
        self.assertEqual(sorted(self.out.glob("*.jpg")) if self.out.exists() else [], [])

    def test_missing_file(self):
        result = run_tool(Path(self.tmp.name) / "nope.mkv", "-t", "1s", "-o", self.out)
        self.assert_error(result, r"error: cannot open .*nope\.mkv: no such file")

    def test_unsupported_container_despite_extension(self):
        text = Path(self.tmp.name) / "notes.mkv"
        text.write_text("these are not video bytes\n" * 10)
        result = run_tool(text, "-t", "1s", "-o", self.out)
        self.assert_error(result, r"error: .*notes\.mkv: unsupported container")

    def test_unsupported_codec_is_reported_from_the_add_on(self):
        # The add-on opens the file and fails: its stats tell where; the tool
        # names the codec and does not try the other times.
        result = run_tool(Path(ARGS.media) / "vp9.mkv", "-n", "3", "-o", self.out, "--json")
        self.assert_error(result, r"error: preview 1 .*vp9\.mkv failed: the add-on answered "
                                  r"\"failed\" \(phase open, failure decode\).*codec vp9 is not "
                                  r"supported.*not trying the other 2")
        stats = stats_lines(result.stdout)
        self.assertEqual(len(stats), 1)
        self.assertEqual((stats[0]["phase"], stats[0]["failure"]), ("open", "decode"))

    def test_time_past_the_end(self):
        # h264_small.mkv lasts 20 s; nothing is run when one time is past the end.
        result = run_tool(Path(ARGS.media) / "h264_small.mkv", "-t", "2s", "-t", "0:25",
                          "-o", self.out)
        self.assert_error(result, r"error: time 0:25\.000 is past the end of h264_small\.mkv "
                                  r"\(duration 0:20\.\d{3}\)")
        self.assertEqual(result.stdout, "")

    def test_usage_errors(self):
        for args in (["-t", "soon"], ["-n", "2", "-t", "1s"], ["--protocol", "1", "--prepare"]):
            with self.subTest(args=args):
                result = run_tool(Path(ARGS.media) / "h264_small.mkv", *args, "-o", self.out)
                self.assert_error(result, r"^velmorin-preview: ", status=2)


class Runs(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.out = Path(self.tmp.name) / "out"
        self.report = Path(self.tmp.name) / "report.json"

    def tearDown(self):
        self.tmp.cleanup()

    def check_pictures(self, report, size):
        for item in report["previews"]:
            picture = self.out / item["file"]
            self.assertRegex(item["file"], rf"^preview_{item['index']}_{item['requested_ms']}ms\.jpg$")
            self.assertEqual(jpeg_size(picture.read_bytes()), size, picture)
            self.assertLessEqual(item["actual_ms"], item["requested_ms"])

    def test_three_evenly_spaced_session_previews(self):
        result = run_tool(Path(ARGS.media) / "h264_small.mkv", "-n", "3", "-o", self.out,
                          "--report", self.report, "--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(list(self.out.glob("preview_*.jpg"))), 3)
        report = json.loads(self.report.read_text())
        requested = [item["requested_ms"] for item in report["previews"]]
        duration = report["duration_ms"]
        self.assertEqual(requested, [(2 * i + 1) * duration // 6 for i in range(3)])
        self.check_pictures(report, (320, 180))

        # With --json: the add-on's stats lines, printed as they came, and a summary per preview.
        stats = stats_lines(result.stdout)
        self.assertEqual([list(s) for s in stats], [list(STATS_FIELDS)] * 3)
        self.assertEqual([s["warm"] for s in stats], [False, True, True])
        summaries = [l for l in result.stdout.splitlines() if l.startswith("preview ")]
        self.assertEqual(len(summaries), 3)
        self.assertRegex(summaries[0], r"^preview 1/3 at 0:03\.\d{3}: shown 0:0[0-3]\.\d{3}, cold, "
                                       r"[\d.]+ ms \(add-on [\d.]+ ms\), served [\d.]+ [KM]?i?B in "
                                       r"\d+ requests? -> preview_1_\d+ms\.jpg$")
        self.assertRegex(summaries[1], r", warm(\+decoder)?, ")
        # What the server sent is what the add-on says it read (exact ranges).
        for item, line in zip(report["previews"], stats):
            self.assertEqual(item["served_bytes"], line["io_bytes"])
            self.assertEqual(item["served_requests"], line["io_reads"])
            self.assertGreater(item["served_bytes"], 0)

    def test_protocol_1_on_mp4(self):
        result = run_tool(Path(ARGS.media) / "h264_small.mp4", "--protocol", "1", "-t", "5s",
                          "-t", "12500ms", "-o", self.out, "--report", self.report)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(stats_lines(result.stdout), [])  # protocol 1 has no stats
        report = json.loads(self.report.read_text())
        self.assertEqual(report["container"], "mov")
        self.assertEqual([item["requested_ms"] for item in report["previews"]], [5000, 12500])
        self.check_pictures(report, (320, 180))
        for item in report["previews"]:
            self.assertGreater(item["served_requests"], 0)

    def test_prepare_then_leased_previews(self):
        result = run_tool(Path(ARGS.media) / "h264_1080p.mkv", "--prepare", "--lease",
                          "-t", "1s", "-t", "3.5s", "-o", self.out, "--report", self.report)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"(?m)^prepare: prepared, cold, ")
        # Without --json the output is for a person: the statistics are only in the report.
        self.assertEqual(stats_lines(result.stdout), [])
        report = json.loads(self.report.read_text())
        self.assertEqual(report["prepare"]["stats"]["phase"], "index")
        first, second = report["previews"]
        self.assertTrue(first["stats"]["warm"])  # the prepared video was kept
        self.assertEqual(first["stats"]["generation"], report["prepare"]["stats"]["generation"])
        self.assertEqual([first["lease"], second["lease"]], ["retained", "retained"])
        self.check_pictures(report, (384, 216))

    def test_contact_sheet_is_self_contained(self):
        result = run_tool(Path(ARGS.media) / "h264_small.mkv", "-n", "4", "--contact-sheet",
                          "-o", self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        html = (self.out / "index.html").read_text()
        images = re.findall(r'<img src="data:image/jpeg;base64,[A-Za-z0-9+/=]+"', html)
        self.assertEqual(len(images), 4)
        self.assertNotRegex(html, r'(src|href)="(?!data:)')  # nothing fetched from elsewhere
        for needle in ["requested <b>0:02.", "shown <b>", "cold", " request"]:
            self.assertIn(needle, html)
        self.assertIn("contact sheet: " + str(self.out / "index.html"), result.stdout)


class BundledSample(unittest.TestCase):
    def test_no_argument_runs_the_embedded_default(self):
        with tempfile.TemporaryDirectory() as cwd:
            result = run_tool(cwd=cwd)
            self.assertEqual(result.returncode, 0, result.stderr)
            out = Path(cwd) / "out/sample-preview"
            self.assertEqual(len(list(out.glob("preview_*.jpg"))), 8)
            self.assertTrue((out / "index.html").exists())
            self.assertIn("out/sample-preview", result.stdout.splitlines()[-1])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--media", required=True)
    parser.add_argument("--sample")
    parser.add_argument("group", choices=["Errors", "Runs", "BundledSample"])
    ARGS = parser.parse_args()
    if ARGS.group == "BundledSample" and not (ARGS.sample and os.path.exists(ARGS.sample)):
        print(f"skipped: the bundled sample {ARGS.sample} is not there yet")
        sys.exit(77)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(globals()[ARGS.group])
    outcome = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if outcome.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
