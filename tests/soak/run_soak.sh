#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The long soak: the soak test for longer (default 600 s, 4 threads), printing
# commands per second, replies by kind, RSS after warm-up, at the end and peak.
# Usage: tests/soak/run_soak.sh [BUILD_DIR] [SECONDS] [THREADS]
#        (BUILD_DIR an ASan build such as build-asan adds LeakSanitizer's check)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
ctest --test-dir "$build" -R '^generate_test_media$' >/dev/null  # the media, cached
VELMORIN_SOAK_SECONDS=${2:-600} VELMORIN_SOAK_THREADS=${3:-4} \
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  "$build/tests/soak/soak_test" --gtest_filter='Soak.*'
