"""The demo tour runs to its end, with the built-in package records and, when
it is there, with the corpus: BM25 and query-language hits with scores and
highlights, a JSON filter, a grouped aggregation, the indexing time."""

import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"
CORPUS = os.environ.get("BENCH_CORPUS", "/tmp/bench-corpus/debian.jsonl")


def run_demo(corpus):
    result = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, timeout=120,
                            env={**os.environ, "BENCH_CORPUS": corpus})
    assert result.returncode == 0, result.stderr
    return result.stdout


def sections(output):
    """The output cut at each '>>> store.' line: [(method, lines)] in order."""
    parts = []
    for block in output.split("\n>>> store.")[1:]:
        call, *lines = block.splitlines()
        parts.append((call.split("(")[0], lines))
    return parts


def check(output, documents):
    assert re.search(rf"indexed {documents} documents in \d+\.\d\d s", output)
    parts = sections(output)
    assert [method for method, _ in parts[:2]] == ["search_bm25", "search_query"]
    for method, lines in parts:
        if method.startswith("search"):
            scores = [float(line.split()[0]) for line in lines if re.match(r"\s+\d+\.\d{4}\s", line)]
            assert scores and scores == sorted(scores, reverse=True), method
    assert "<em>" in "\n".join(parts[0][1])
    groups = [json.loads(line) for method, lines in parts if method == "aggregate_unique"
              for line in lines if line.strip().startswith("{")]
    assert groups and len({g["section"] for g in groups}) == len(groups)
    sizes = [g["installed_size"] for g in groups]
    assert sizes == sorted(sizes, reverse=True)
    assert "vacuum() after it closed: True" in output and "verify_integrity()['ok']: True" in output


def filter_hits(output):
    """The sections of the filtered search's hits; its filter is shown as
    JSON text, not a dict's repr."""
    block = output.split("\n>>> store.search_bm25(\"files\", filter='")[1]
    flt, rest = block.split("', limit=5)\n", 1)
    json.loads(flt)
    return [line.split()[2] for line in rest.split("\n>>>")[0].splitlines() if re.match(r"\s+\d+\.\d{4}\s", line)]


def test_demo_with_the_built_in_documents():
    output = run_demo("/nonexistent/corpus.jsonl")
    assert "using the package records of" in output
    check(output, 16)
    assert filter_hits(output) and set(filter_hits(output)) == {"utils"}


@pytest.mark.skipif(not os.path.exists(CORPUS), reason="the corpus is not built")
def test_demo_with_the_corpus():
    with open(CORPUS, encoding="utf-8") as f:
        documents = sum(1 for _ in f)
    output = run_demo(CORPUS)
    check(output, documents)
    assert filter_hits(output) and set(filter_hits(output)) == {"utils"}
