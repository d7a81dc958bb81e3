"""Physical size of a store on disk (blocks, as `du` counts them) and its
apparent size: an empty store just opened and closed, and a store after the
corpus is added (add_batch of 1,000 documents at a time, then persist).

Usage: PYTHONPATH=build/python python3 bench/bench_store_size.py [corpus.jsonl]
(default BENCH_CORPUS or /tmp/bench-corpus/debian.jsonl). Goals: an empty
store at most 1 MB of blocks (119.9 MB before data files were reserved as
they fill); the debian corpus at most 62 MB (139.9 MB before)."""
import gc
import json
import os
import shutil
import sys
import tempfile

import brindlex


def sizes(directory):
    blocks = apparent = 0
    for name in os.listdir(directory):
        st = os.stat(os.path.join(directory, name))
        blocks += st.st_blocks * 512
        apparent += st.st_size
    return blocks, apparent


def report(label, directory):
    blocks, apparent = sizes(directory)
    print(f"{label}: {blocks / 1e6:.1f} MB of blocks, {apparent / 1e6:.1f} MB apparent")


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("BENCH_CORPUS", "/tmp/bench-corpus/debian.jsonl")
    root = tempfile.mkdtemp(prefix="brindlex-size-")
    try:
        empty = os.path.join(root, "empty")
        store = brindlex.Brindlex(empty)
        del store
        gc.collect()
        report("empty store", empty)
        if not os.path.exists(path):
            print(f"corpus {path} missing: corpus store skipped")
            return
        docs = []
        with open(path, encoding="utf-8") as f:
            for line in f:
                d = json.loads(line)
                docs.append((d["id"], d["content"], d.get("title"), json.dumps(d.get("metadata") or {})))
        full = os.path.join(root, "corpus")
        store = brindlex.Brindlex(full)
        for i in range(0, len(docs), 1000):
            part = docs[i:i + 1000]
            store.add_batch([d[0] for d in part], [d[1] for d in part],
                            titles=[d[2] for d in part], metadatas=[d[3] for d in part])
        store.persist()
        del store
        gc.collect()
        report(f"store of {len(docs):,} documents", full)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
