#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Long fuzz runs: each target (or the ones named) for SECONDS, one after the
# other, from the working corpus of the fuzz build's short CTest runs, the seeds
# and the kept regression inputs. What a long run finds goes to a corpus of its
# own, BUILD_DIR/fuzz_long_corpus/<target>/ (read again by the next long run),
# so that the CTest runs, which first run every input of their corpus, stay
# short. Crashes land in BUILD_DIR/fuzz_artifacts/. Prints each target's final
# figures (executions, rate, coverage).
# Usage: tests/fuzz/run_fuzzers.sh [BUILD_DIR] [SECONDS] [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build-fuzz}
seconds=${2:-1800}
shift $(($# > 2 ? 2 : $#))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(command_path_fuzzer command_parsing_fuzzer session_media_fuzzer session_reply_fuzzer mov_tables_fuzzer)
"$root/tests/fuzz/make_seed_corpus.sh" "$build/fuzz_seeds"
mkdir -p "$build/fuzz_artifacts"
for t in "${targets[@]}"; do
  corpus=$build/fuzz_long_corpus/$t
  mkdir -p "$corpus" "$build/fuzz_corpus/$t"
  dict=()
  [ -f "$root/tests/fuzz/$t.dict" ] && dict=("-dict=$root/tests/fuzz/$t.dict")
  echo "run_fuzzers: $t for $seconds s" >&2
  "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz_artifacts/$t-" "${dict[@]}" \
    "$corpus" "$build/fuzz_corpus/$t" "$build/fuzz_seeds/$t" "$root/tests/fuzz/regressions/$t" \
    2>"$build/fuzz_artifacts/$t.log" ||
    { echo "run_fuzzers: $t FAILED, see $build/fuzz_artifacts/$t.log" >&2; tail -30 "$build/fuzz_artifacts/$t.log" >&2; }
  grep -E '^#[0-9]+.*(DONE|pulse)|^stat::' "$build/fuzz_artifacts/$t.log" | tail -8
done
