"""The open of the corpus store in its parts, beside a recorded baseline.

Writes the corpus store once into a temporary directory with the program
bench_open_phases of the benchmark build, then runs that program RUNS times,
each a fresh process that opens the store read-only (the page cache warm) and
runs one first query, and prints the medians: the pass over snapshot.bin (ms
and MB/s), the term directory, the derived maps, the whole open, the first
query, and RssAnon and RssFile after the open and after the first query.

Each figure stands beside the one in the baseline file (default
bench/open_phases_baseline.json; its "recorded" says what was measured, where
and when). --save FILE writes this run's figures as a baseline, with --note
saying what, where and when.

Usage: python3 bench/bench_open_phases.py build-bench/bench_open_phases
       [corpus.jsonl] [--baseline FILE] [--save FILE --note TEXT]
(default corpus: BENCH_CORPUS or /tmp/bench-corpus/debian.jsonl)."""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time

RUNS = 7
QUERY = "library"
BASELINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "open_phases_baseline.json")

# (figure, unit): the rows in print order.
ROWS = [
    ("pass_ms", "ms"),
    ("pass_MB_per_s", "MB/s"),
    ("term_directory_ms", "ms"),
    ("derived_maps_ms", "ms"),
    ("open_ms", "ms"),
    ("first_query_ms", "ms"),
    ("rss_anon_open_MB", "MB"),
    ("rss_file_open_MB", "MB"),
    ("rss_anon_query_MB", "MB"),
    ("rss_file_query_MB", "MB"),
]


def measure(program, store):
    runs = []
    for _ in range(RUNS):
        out = subprocess.run([program, store, QUERY], check=True, capture_output=True, text=True).stdout
        runs.append(json.loads(out))
    figures = {key: statistics.median(r[key] for r in runs) for key in runs[0]}
    figures["snapshot_MB"] = os.stat(os.path.join(store, "snapshot.bin")).st_size / 1e6
    figures["pass_MB_per_s"] = figures["snapshot_MB"] / (figures["pass_ms"] / 1e3) if figures["pass_ms"] > 0 else 0.0
    return figures


def cell(value):
    # A phase the open does not have (0) has no rate to compare.
    return f"{value:.2f}" if value else "—"


def print_table(figures, baseline):
    base = baseline.get("figures", {})
    print(f"baseline: {baseline.get('recorded', 'none')}")
    base_mb = f"{base['snapshot_MB']:.1f} MB" if "snapshot_MB" in base else "—"
    print(f"snapshot.bin {figures['snapshot_MB']:.1f} MB (baseline {base_mb}); medians of {RUNS} processes")
    print(f"{'figure':<24}{'now':>10}{'baseline':>10}{'now/baseline':>14}")
    for key, unit in ROWS:
        now, then = figures[key], base.get(key, 0.0)
        ratio = f"{now / then:.2f}" if now and then else "—"
        print(f"{key + ' (' + unit + ')':<24}{cell(now):>10}{cell(then):>10}{ratio:>14}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("corpus", nargs="?", default=os.environ.get("BENCH_CORPUS", "/tmp/bench-corpus/debian.jsonl"))
    ap.add_argument("--baseline", default=BASELINE)
    ap.add_argument("--save")
    ap.add_argument("--note", default="")
    a = ap.parse_args()
    if not os.path.exists(a.corpus):
        print(f"corpus {a.corpus} missing: skipped")
        return
    root = tempfile.mkdtemp(prefix="brindlex-open-")
    try:
        store = os.path.join(root, "store")
        start = time.perf_counter()
        written = subprocess.run([a.program, "--write", store], env=dict(os.environ, BENCH_CORPUS=a.corpus))
        if written.returncode == 2:
            print(f"corpus {a.corpus} too small: skipped")
            return
        written.check_returncode()
        print(f"corpus store written in {time.perf_counter() - start:.1f} s")
        figures = measure(a.program, store)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    baseline = {}
    if os.path.exists(a.baseline):
        with open(a.baseline) as f:
            baseline = json.load(f)
    print_table(figures, baseline)
    if a.save:
        with open(a.save, "w") as f:
            json.dump({"recorded": a.note, "figures": figures}, f, indent=1)
            f.write("\n")


if __name__ == "__main__":
    main()
