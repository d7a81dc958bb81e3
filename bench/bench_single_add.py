"""A loop of single `store.add` calls (or of `add_batch` calls of --batch
documents) into a new store, as a whole process to time (or profile)
against another build of the module.

Usage: PYTHONPATH=build/python python3 bench/bench_single_add.py
         [--docs tiny|corpus] [--count N] [--durable] [--batch N]
tiny: short generated documents ("doc N" / "word N"), which leave mostly the
per-call cost; corpus: the first N documents of BENCH_CORPUS (default
/tmp/bench-corpus/debian.jsonl). --durable sets wal_sync_interval_ms=0;
otherwise the default interval defers the syncs. Prints microseconds per
document of the loop alone."""
import argparse
import json
import os
import shutil
import tempfile
import time

import brindlex


def documents(kind, count):
    if kind == "tiny":
        return [(f"doc{i}", f"word{i} common", None, None) for i in range(count)]
    path = os.environ.get("BENCH_CORPUS", "/tmp/bench-corpus/debian.jsonl")
    docs = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            d = json.loads(line)
            docs.append((d["id"], d["content"], d.get("title"), json.dumps(d.get("metadata") or {})))
            if len(docs) == count:
                break
    return docs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", choices=("tiny", "corpus"), default="tiny")
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--durable", action="store_true")
    parser.add_argument("--batch", type=int, default=1)
    args = parser.parse_args()
    docs = documents(args.docs, args.count)
    root = tempfile.mkdtemp(prefix="brindlex-bench-")
    try:
        settings = {"wal_sync_interval_ms": 0} if args.durable else {}
        store = brindlex.Brindlex(os.path.join(root, "store"), **settings)
        add = store.add
        start = time.perf_counter()
        if args.batch > 1:
            for i in range(0, len(docs), args.batch):
                part = docs[i:i + args.batch]
                store.add_batch([d[0] for d in part], [d[1] for d in part], titles=[d[2] for d in part],
                                metadatas=[d[3] or "{}" for d in part])
        else:
            for doc_id, content, title, metadata in docs:
                add(doc_id, content, title=title, metadata=metadata)
        elapsed = time.perf_counter() - start
        del store
        print(f"{args.docs} {'durable' if args.durable else 'deferred'}: {elapsed / len(docs) * 1e6:.2f} us/document")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
