#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build (BRINDLEX_FUZZ=ON), each for a given
# time, as many at once as FUZZ_JOBS (default: the cores this process may
# use), and fails when any of them finds a fault.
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

# One target's run; its name goes to the list of failures when it finds one.
run_target() {
  local t=$1
  local corpus="$build/fuzz-corpus/$t"
  mkdir -p "$corpus" "$seeds/$t"
  if ! "$build/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$t-" "$corpus" "$seeds/$t" \
      >"$build/fuzz-artifacts/$t.log" 2>&1; then
    echo "$t" >>"$failures"
    tail -n 60 "$build/fuzz-artifacts/$t.log"
  fi
  echo "== fuzz_$t for ${seconds}s: $(grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' \
      "$build/fuzz-artifacts/$t.log" | tr '\n' ' ')"
}

failures="$build/fuzz-artifacts/failed"
rm -f "$failures"
jobs_at_once=${FUZZ_JOBS:-$(nproc)}
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs_at_once" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
wait

if [ -s "$failures" ]; then
  echo "fuzz targets that found a fault: $(tr '\n' ' ' <"$failures")(inputs in $build/fuzz-artifacts)"
  exit 1
fi
