#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build (BRINDLEX_FUZZ=ON), each for a given
# time, one after the other, and fails when any of them finds a fault.
#   tools/run_fuzzers.sh BUILD SECONDS [TARGET...]   (TARGET: json, wal_replay, ...)
# The seeds are written afresh from a store the engine creates; what a run adds
# to the corpus stays in BUILD/fuzz-corpus for the next run; a crashing input
# goes to BUILD/fuzz-artifacts.
set -euo pipefail
build=${1:?usage: run_fuzzers.sh BUILD SECONDS [TARGET...]}
seconds=${2:?usage: run_fuzzers.sh BUILD SECONDS [TARGET...]}
shift 2

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$build"/fuzz_*; do
    name=$(basename "$f")
    [ -x "$f" ] && [ "$name" != fuzz_make_seeds ] && targets+=("${name#fuzz_}")
  done
fi

seeds="$build/fuzz-seeds"
rm -rf "$seeds"
mkdir -p "$build/fuzz-artifacts"
# The vacuums stopped at their failpoints warn; the warnings go to the log.
if ! "$build/fuzz_make_seeds" "$seeds" >"$build/fuzz-artifacts/make_seeds.log" 2>&1; then
  cat "$build/fuzz-artifacts/make_seeds.log"
  exit 1
fi

failed=()
for t in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$t"
  mkdir -p "$corpus" "$seeds/$t"
  echo "== fuzz_$t for ${seconds}s"
  if ! "$build/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$t-" "$corpus" "$seeds/$t" \
      >"$build/fuzz-artifacts/$t.log" 2>&1; then
    failed+=("$t")
    tail -n 60 "$build/fuzz-artifacts/$t.log"
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/fuzz-artifacts/$t.log" || true
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets that found a fault: ${failed[*]} (inputs in $build/fuzz-artifacts)"
  exit 1
fi
