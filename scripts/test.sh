#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds everything and runs the test suite.
#
#   scripts/test.sh           the whole matrix, as CI runs it: the normal build and
#                             all its tests (the real-Kodi test included); the same
#                             with AddressSanitizer + UndefinedBehaviorSanitizer; the
#                             threaded engine tests with ThreadSanitizer; a short run
#                             of each fuzz target in the clang fuzz build; last the
#                             aarch64 cross build with the suite under qemu-user
#                             (scripts/test-aarch64.sh).
#   scripts/test.sh --quick   only the normal build and its tests.
#
# Each stage builds only what it runs and prints its wall time; the seek stress
# makes fewer starts in the stages where each preview is slow (ASan, qemu). The soak and the
# seek stress take fixed seeds (printed) unless VELMORIN_SOAK_SEED or
# VELMORIN_STRESS_SEED is set, so every run tests the same input.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)

quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *)
    echo "usage: $0 [--quick]" >&2
    exit 2
    ;;
esac

# The fuzz build's configuration: its FFmpeg variant is built ahead with the same.
fuzz_args=(-DVELMORIN_FUZZ=ON -DVELMORIN_FUZZ_SECONDS=20)

export VELMORIN_SOAK_SEED=${VELMORIN_SOAK_SEED:-1217}
export VELMORIN_STRESS_SEED=${VELMORIN_STRESS_SEED:-1217}

stage_start=$(date +%s)
stage_done() {
  local now
  now=$(date +%s)
  echo "test.sh: stage '$1' took $((now - stage_start)) s" >&2
  stage_start=$now
}

# The test media is generated beside the first build, on the CPU that its
# single-threaded steps (FFmpeg's configure, unpacking, CMake) leave idle. It
# fills the cache that the tests' fixture takes from; the fixture waits for it
# and, should it have failed, generates again and reports why.
"$root/scripts/setup.sh"
mkdir -p "$root/build"
"$root/tests/media/make_test_media.sh" "$root/build/media" >"$root/build/media-early.log" 2>&1 &
media_pid=$!
"$root/tests/media/make_corpus.sh" "$root/build/corpus" >"$root/build/corpus-early.log" 2>&1 &
corpus_pid=$!
prebuild_pid=
# Whether a background job of ours still runs: bash's job table lists it until it
# has ended, and forgets it before its process ID can be given to another
# process. Every signal and priority change below asks this first, so it never
# reaches a process (or group) that has ended and whose ID was reused meanwhile.
running() {
  local pid
  for pid in $(jobs -rp); do [ "$pid" = "$1" ] && return 0; done
  return 1
}
stop_background() {
  if [ -n "$prebuild_pid" ] && running "$prebuild_pid"; then
    kill -- "-$prebuild_pid" 2>/dev/null || true
  fi
  local pid
  for pid in "$media_pid" "$corpus_pid"; do
    if running "$pid"; then kill -- "$pid" 2>/dev/null || true; fi
  done
}
trap stop_background EXIT

"$root/scripts/build.sh" "$root/build"
"$root/scripts/check_test_fixtures.py" "$root/build"
stage_done "build"

if [ "$quick" -eq 0 ]; then
  # The FFmpeg variants of the fuzz and aarch64 stages build in the background at
  # the lowest priority from now on, on what CPU the earlier stages leave idle
  # (their tests wait on servers and clocks); their stages then wait for them.
  # Configuring a build folder builds its FFmpeg; our FFmpeg tarball is already
  # in the cache, fetched by the build above.
  prebuild_log="$root/build/prebuild.log"
  echo "test.sh: building the fuzz and aarch64 FFmpeg variants in the background ($prebuild_log)" >&2
  # setsid gives the jobs a process group to stop them by, and with it (where the
  # kernel groups scheduling by session) a scheduling group of their own, whose
  # priority is lowered too: nice alone would count only inside that group.
  setsid nice -n 19 env VELMORIN_CONFIGURE_ONLY=1 bash -c '
    echo 19 >/proc/self/autogroup 2>/dev/null || true
    root=$1
    shift
    CC=clang CXX=clang++ "$root/scripts/build.sh" "$root/build-fuzz" "$@" &
    "$root/scripts/test-aarch64.sh" "$root/build-aarch64" &
    wait' prebuild "$root" "${fuzz_args[@]}" >"$prebuild_log" 2>&1 &
  prebuild_pid=$!  # also its process group's ID (setsid)
fi

ctest --test-dir "$root/build" -j"$jobs" --output-on-failure
stage_done "tests"
[ "$quick" -eq 1 ] && exit 0

# Sanitizer and cross builds leave out the benchmarks, which no stage runs there.
# Their stages leave out the tests labelled "throughput" (a lot of work within
# the add-on's fixed run deadline), which measure the plain build's speed.
"$root/scripts/build.sh" "$root/build-asan" -DVELMORIN_SANITIZE=address,undefined \
  -DVELMORIN_BUILD_BENCH=OFF
stage_done "build (address,undefined)"
# The seek stress with half its starts here, where every preview is slower.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  VELMORIN_STRESS_STARTS=${VELMORIN_STRESS_STARTS:-100} \
  ctest --test-dir "$root/build-asan" -j"$jobs" --output-on-failure -LE 'kodi|bench|throughput'
stage_done "tests (address,undefined)"

tsan_labels=(spine session legacy)
VELMORIN_BUILD_TARGETS="${tsan_labels[*]/#/tests_}" \
  "$root/scripts/build.sh" "$root/build-tsan" -DVELMORIN_SANITIZE=thread -DVELMORIN_BUILD_BENCH=OFF
stage_done "build (thread)"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$root/build-tsan" -j"$jobs" --output-on-failure \
  -L "$(IFS='|'; echo "${tsan_labels[*]}")" -LE throughput
stage_done "tests (thread)"

# Nothing of ours runs beside them from here on: they get normal priority back
# (where this user may raise it), so that other load on the machine cannot
# starve them while this script waits for them.
if running "$prebuild_pid"; then
  echo 0 >"/proc/$prebuild_pid/autogroup" 2>/dev/null || true
  renice -n 0 -g "$prebuild_pid" >/dev/null 2>&1 || true
fi
wait "$prebuild_pid" || true  # its stages configure again and report any failure
stage_done "waiting for the background FFmpeg builds"
CC=clang CXX=clang++ "$root/scripts/build.sh" "$root/build-fuzz" "${fuzz_args[@]}"
stage_done "build (fuzz)"
ctest --test-dir "$root/build-fuzz" -j"$jobs" --output-on-failure -L fuzz
stage_done "fuzz smoke runs"

# Last: the 64-bit ARM cross build and the whole suite under qemu-user.
"$root/scripts/test-aarch64.sh" "$root/build-aarch64"
stage_done "aarch64 build and tests (qemu-user)"
