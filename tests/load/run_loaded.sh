#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The timing-sensitive tests on a loaded machine: runs the labels spine, session,
# legacy, reader, soak and stress of a build folder RUNS times with BUSY busy
# loops beside them (each a process spinning on one core), and prints each
# run's result and wall time. A test that depends on the machine's speed fails
# here first.
# Usage: tests/load/run_loaded.sh [BUILD_DIR] [RUNS] [BUSY] [extra ctest arguments...]
#        (an aarch64 build folder runs its tests under qemu-user, as in its stage)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
runs=${2:-3}
busy=${3:-2}
shift $(($# < 3 ? $# : 3))

export VELMORIN_SOAK_SEED=${VELMORIN_SOAK_SEED:-1217}
export VELMORIN_STRESS_SEED=${VELMORIN_STRESS_SEED:-1217}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# As in scripts/test.sh, the tests labelled "throughput" run only in a plain
# native build: under a sanitizer or an emulator they measure that instead.
exclude=()
if grep -Eq '^(VELMORIN_SANITIZE:[A-Z]+=.+|CMAKE_TOOLCHAIN_FILE:[A-Z]+=.+)$' \
  "$build/CMakeCache.txt"; then
  exclude=(-LE throughput)
fi

# The busy loops run in sessions of their own, as other programs on a
# developer's machine do: where the kernel groups scheduling by session, loops
# inside this script's session would take little from the tests.
loops=()
running() {
  local pid
  for pid in $(jobs -rp); do [ "$pid" = "$1" ] && return 0; done
  return 1
}
stop_loops() {
  local pid
  for pid in "${loops[@]}"; do
    if running "$pid"; then kill -- "-$pid" 2>/dev/null || true; fi
  done
}
trap stop_loops EXIT
for ((i = 0; i < busy; ++i)); do
  setsid sh -c 'while :; do :; done' &
  loops+=($!)
done

failed=0
for ((run = 1; run <= runs; ++run)); do
  start=$(date +%s)
  status=0
  ctest --test-dir "$build" -j"$(nproc)" --output-on-failure \
    -L 'spine|session|legacy|reader|soak|stress' "${exclude[@]}" "$@" >"$build/loaded-run-$run.log" 2>&1 || status=$?
  summary=$(grep -E 'tests passed|tests failed' "$build/loaded-run-$run.log" | tail -1)
  echo "run_loaded: run $run of $runs with $busy busy loops: status $status in $(($(date +%s) - start)) s: $summary"
  grep -E '^\s+[0-9]+ - ' "$build/loaded-run-$run.log" || true
  [ "$status" -eq 0 ] || failed=1
done
exit $failed
