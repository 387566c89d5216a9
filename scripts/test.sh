#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds everything and runs the whole test suite: once in a normal build, once
# with AddressSanitizer + UndefinedBehaviorSanitizer (both include the soak's
# short version and the seek stress), the threaded engine tests once more with
# ThreadSanitizer, a short run of each fuzz target in the clang fuzz build, and
# last the aarch64 cross build with the suite under qemu-user
# (scripts/test-aarch64.sh). Each stage prints its wall time.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)

stage_start=$(date +%s)
stage_done() {
  local now
  now=$(date +%s)
  echo "test.sh: stage '$1' took $((now - stage_start)) s" >&2
  stage_start=$now
}

"$root/scripts/build.sh" "$root/build"
"$root/scripts/check_test_fixtures.py" "$root/build"
stage_done "build"
ctest --test-dir "$root/build" -j"$jobs" --output-on-failure
stage_done "tests"

"$root/scripts/build.sh" "$root/build-asan" -DVELMORIN_SANITIZE=address,undefined
stage_done "build (address,undefined)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$root/build-asan" -j"$jobs" --output-on-failure -LE 'kodi|bench'
stage_done "tests (address,undefined)"

"$root/scripts/build.sh" "$root/build-tsan" -DVELMORIN_SANITIZE=thread
stage_done "build (thread)"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$root/build-tsan" -j"$jobs" --output-on-failure -L 'spine|session|legacy'
stage_done "tests (thread)"

CC=clang CXX=clang++ "$root/scripts/build.sh" "$root/build-fuzz" -DVELMORIN_FUZZ=ON \
  -DVELMORIN_FUZZ_SECONDS=20
stage_done "build (fuzz)"
ctest --test-dir "$root/build-fuzz" -j"$jobs" --output-on-failure -L fuzz
stage_done "fuzz smoke runs"

# Last: the 64-bit ARM cross build and the whole suite under qemu-user.
"$root/scripts/test-aarch64.sh" "$root/build-aarch64"
stage_done "aarch64 build and tests (qemu-user)"
