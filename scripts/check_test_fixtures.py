#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Checks the properties of every CTest test of a build folder before the suite runs.

A test that reads the generated media must require the fixture that makes it
(FIXTURES_REQUIRED test_media), or on a machine without cached media it starts
before the media exists. Whether a test reads the media is judged from what it
runs, not from how its CMake file declares it: its command line names the media
folder, or its executable has the media folder's path compiled in. Every test
also needs a label and an explicit timeout, which a mangled property list loses
as well.

Usage: check_test_fixtures.py BUILD_DIR [ctest arguments, e.g. -LE kodi]
Exits 1 and lists the offending tests when any is found.
"""
import json
import subprocess
import sys
from pathlib import Path

MEDIA_FIXTURE = "test_media"
MEDIA_SETUP_TEST = "generate_test_media"


def media_dir(build: Path) -> str:
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("VELMORIN_MEDIA_DIR:"):
            return line.split("=", 1)[1]
    sys.exit(f"check_test_fixtures: VELMORIN_MEDIA_DIR is not in {build}/CMakeCache.txt")


def reads_media(command: list, media: str, binaries: dict) -> bool:
    if any(media in arg for arg in command):
        return True
    exe = Path(command[0]) if command else None
    if exe is None or not exe.is_file():
        return False
    if exe not in binaries:
        binaries[exe] = media.encode() in exe.read_bytes()
    return binaries[exe]


def main() -> int:
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = Path(sys.argv[1]).resolve()
    listing = subprocess.run(["ctest", "--test-dir", str(build), "--show-only=json-v1", *sys.argv[2:]],
                             check=True, capture_output=True, text=True).stdout
    media = media_dir(build)
    binaries = {}
    faults = []
    tests = json.loads(listing)["tests"]
    for test in tests:
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        name = test["name"]
        if not props.get("LABELS"):
            faults.append(f"{name}: no LABELS")
        if "TIMEOUT" not in props:
            faults.append(f"{name}: no TIMEOUT")
        if name == MEDIA_SETUP_TEST:
            continue
        required = props.get("FIXTURES_REQUIRED", [])
        if isinstance(required, str):
            required = [required]
        if reads_media(test.get("command", []), media, binaries) and MEDIA_FIXTURE not in required:
            faults.append(f"{name}: reads the generated media but does not require the fixture '{MEDIA_FIXTURE}'")
    if faults:
        print("check_test_fixtures: %d problem(s) in %s:" % (len(faults), build), file=sys.stderr)
        for fault in faults:
            print("  " + fault, file=sys.stderr)
        return 1
    print(f"check_test_fixtures: {len(tests)} tests checked in {build}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
