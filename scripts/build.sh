#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Configures and builds the add-on, its tools and tests into a build folder.
# Usage: scripts/build.sh [BUILD_DIR] [extra cmake arguments...]
# VELMORIN_BUILD_TARGETS (environment): build only these targets (space-separated).
# VELMORIN_CONFIGURE_ONLY=1 (environment): configure only (which builds our FFmpeg).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
shift || true
"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
[ "${VELMORIN_CONFIGURE_ONLY:-0}" = 1 ] && exit 0
targets=()
[ -n "${VELMORIN_BUILD_TARGETS:-}" ] && read -ra targets <<<"--target $VELMORIN_BUILD_TARGETS"
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
