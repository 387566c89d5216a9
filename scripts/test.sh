#!/usr/bin/env bash
# Builds everything and runs the whole test suite: once in a normal build, once
# with AddressSanitizer + UndefinedBehaviorSanitizer, and the threaded engine
# tests once more with ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)

"$root/scripts/build.sh" "$root/build"
ctest --test-dir "$root/build" -j"$jobs" --output-on-failure

"$root/scripts/build.sh" "$root/build-asan" -DVELMORIN_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$root/build-asan" -j"$jobs" --output-on-failure -LE 'kodi|bench'

"$root/scripts/build.sh" "$root/build-tsan" -DVELMORIN_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$root/build-tsan" -j"$jobs" --output-on-failure -L 'spine|session|legacy'
