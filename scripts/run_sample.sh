#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The first thing to run: builds everything (scripts/build.sh installs the Debian
# packages, builds our FFmpeg, the add-on and its tools into build/), then makes
# previews of the bundled sample with velmorin-preview run without arguments
# from the repository root: 8 pictures and a contact sheet in out/sample-preview/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/build.sh" "$root/build"
cd "$root"
status=0
build/tools/preview_cli/velmorin-preview || status=$?
if [ "$status" -eq 0 ]; then
  echo "run_sample: the previews are in $root/out/sample-preview/" \
       "(contact sheet: $root/out/sample-preview/index.html)"
else
  echo "run_sample: velmorin-preview failed (exit status $status)" >&2
fi
exit "$status"
