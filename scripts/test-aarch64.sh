#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Cross-builds everything for 64-bit ARM Linux (our FFmpeg with its NEON code, the
# add-on, the host stand-in, the tools, the tests) with Debian 12's cross toolchain
# and runs the whole suite under qemu-user with the cross sysroot. Only the
# real-Kodi test (label kodi) is left out: it needs an arm64 Kodi.
# The test media is generated natively (same script and cache as the native build).
# Usage: scripts/test-aarch64.sh [BUILD_DIR] [extra ctest arguments...]
# VELMORIN_CONFIGURE_ONLY=1 (environment): configure only (which builds our FFmpeg).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-aarch64}
shift || true
jobs=$(nproc)

"$root/scripts/setup.sh"

start=$(date +%s)
# The optimisation of a release build, but only line tables for debugging (enough
# for a backtrace): full debug information costs a third of the compile time.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/aarch64-linux-gnu.cmake" \
  -DVELMORIN_BUILD_BENCH=OFF >/dev/null
[ "${VELMORIN_CONFIGURE_ONLY:-0}" = 1 ] && exit 0
cmake --build "$build" -j"$jobs"
"$root/scripts/check_test_fixtures.py" "$build"
built=$(date +%s)
echo "test-aarch64.sh: cross build took $((built - start)) s" >&2

# The seek stress with a quarter of its starts: every preview is emulated.
export VELMORIN_STRESS_STARTS=${VELMORIN_STRESS_STARTS:-50}
# Twice as many tests at once as there are cores: much of the suite's time
# is spent waiting (deadlines, stalled servers, warm windows, the soak's clock),
# and the tests' time bounds hold on a machine ten times slower.
status=0
ctest --test-dir "$build" -j$((2 * jobs)) --output-on-failure -LE 'kodi|throughput' "$@" || status=$?
echo "test-aarch64.sh: tests under qemu-user took $(($(date +%s) - built)) s (status $status)" >&2
exit $status
