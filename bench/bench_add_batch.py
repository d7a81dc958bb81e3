"""Inserting the corpus from Python: add_batch of 1,000 documents at a time,
and single adds, each into a new store. Prints documents per second.

Usage: PYTHONPATH=build/python python3 bench/bench_add_batch.py [corpus.jsonl]
(default BENCH_CORPUS or /tmp/bench-corpus/debian.jsonl)."""
import json
import os
import shutil
import sys
import tempfile
import time

import brindlex


def load(path):
    docs = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            d = json.loads(line)
            docs.append((d["id"], d["content"], d.get("title"), json.dumps(d.get("metadata") or {})))
    return docs


def run(docs, batch):
    root = tempfile.mkdtemp(prefix="brindlex-bench-")
    try:
        store = brindlex.Brindlex(os.path.join(root, "store"))
        start = time.perf_counter()
        if batch > 1:
            for i in range(0, len(docs), batch):
                part = docs[i:i + batch]
                store.add_batch([d[0] for d in part], [d[1] for d in part],
                                titles=[d[2] for d in part], metadatas=[d[3] for d in part])
        else:
            for d in docs:
                store.add(d[0], d[1], title=d[2], metadata=d[3])
        elapsed = time.perf_counter() - start
        del store
        return len(docs) / elapsed
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("BENCH_CORPUS", "/tmp/bench-corpus/debian.jsonl")
    if not os.path.exists(path):
        print(f"corpus {path} missing: skipped")
        return
    docs = load(path)
    print(f"add_batch x1000: {run(docs, 1000):,.0f} docs/s")
    print(f"add:             {run(docs, 1):,.0f} docs/s")


if __name__ == "__main__":
    main()
