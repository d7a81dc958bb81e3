#!/usr/bin/env bash
# Runs every benchmark binary of the build, one core each. Benchmarks that need
# the apt corpus build it first (tools of ../shared or BENCH_CORPUS).
set -euo pipefail
build=${1:-build}
corpus=${BENCH_CORPUS:-/tmp/bench-corpus/debian.jsonl}
if [ ! -f "$corpus" ] && [ -f ../shared/tools/corpus.py ]; then
  python3 ../shared/tools/corpus.py --apt-update || echo "corpus not built; corpus benchmarks will skip"
fi
export BENCH_CORPUS="$corpus"
for b in "$build"/bench_*; do
  [ -x "$b" ] || continue
  # One open per process: its driver runs it below.
  if [ "$(basename "$b")" = bench_open_phases ]; then continue; fi
  echo "== $(basename "$b")"
  taskset -c 0 "$b" --benchmark_min_time=0.2
done
if [ -f "$build/python/brindlex.abi3.so" ]; then
  echo "== bench_add_batch.py"
  PYTHONPATH="$build/python" taskset -c 0 /usr/bin/python3 bench/bench_add_batch.py "$corpus"
  echo "== bench_store_size.py"
  PYTHONPATH="$build/python" taskset -c 0 /usr/bin/python3 bench/bench_store_size.py "$corpus"
fi
if [ -x "$build/bench_open_phases" ]; then
  echo "== bench_open_phases.py"
  taskset -c 0 /usr/bin/python3 bench/bench_open_phases.py "$build/bench_open_phases" "$corpus"
fi
