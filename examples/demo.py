"""A short tour of brindlex: index a set of Debian package descriptions in a
temporary store, search it the three ways (BM25 first), filter by metadata,
highlight, aggregate by group, pin a read transaction, delete and vacuum.

The documents are the JSON-lines file named by BENCH_CORPUS (default
/tmp/bench-corpus/debian.jsonl, about 64,000 package records, which
`python3 bench/corpus.py --corpus debian --apt-update` of the shared tools
builds); without it, the 16 package records of examples/packages.jsonl.

    make demo
    PYTHONPATH=build/python python3 examples/demo.py      # the same, once built
"""

import itertools
import json
import os
import tempfile
import time

import brindlex

CORPUS = os.environ.get("BENCH_CORPUS", "/tmp/bench-corpus/debian.jsonl")
BUILT_IN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "packages.jsonl")
BATCH = 2000


def documents(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            yield json.loads(line)


def index(store, path):
    """add_batch in batches of 2,000, then persist (a checkpoint)."""
    started, total = time.perf_counter(), 0
    docs = documents(path)
    while batch := list(itertools.islice(docs, BATCH)):
        store.add_batch([d["id"] for d in batch], [d["content"] for d in batch],
                        titles=[d.get("title") for d in batch],
                        metadatas=[json.dumps(d.get("metadata", {})) for d in batch])
        total += len(batch)
    added = time.perf_counter() - started
    store.persist()
    print(f"indexed {total} documents in {added:.2f} s ({total / added:,.0f} documents/s), "
          f"persisted in {time.perf_counter() - started - added:.2f} s; count() = {store.count()}")


def show(call, hits):
    print(f"\n>>> store.{call}")
    for id_, score, title, metadata, _content, highlight in hits:
        section = json.loads(metadata).get("section", "")
        print(f"  {score:8.4f}  {id_:24.24} {section:10.10} {title[:56]}")
        if highlight:
            print(f"            {' '.join(highlight.split())[:110]}")
    if not hits:
        print("  (no hits)")


def tour(store):
    # BM25 over title and body; every query term is required (match_any=True
    # takes documents with any of them).
    show('search_bm25("text editor", limit=5, highlight=True, highlight_window=12)',
         store.search_bm25("text editor", limit=5, highlight=True, highlight_window=12))
    # The query language: a phrase, a field, a negation.
    show("search_query('\"text editor\" OR title:pager -vim', limit=5)",
         store.search_query('"text editor" OR title:pager -vim', limit=5))
    # A metadata filter is JSON text.
    flt = '{"section": "utils", "installed_size": {"$lt": 2000}}'
    show(f"search_bm25(\"files\", filter='{flt}', limit=5)", store.search_bm25("files", filter=flt, limit=5))
    # The third search sums boosts of the fields that hold every query term:
    # scores tie often, ties go to the latest document.
    show('search("remote", title_boost=2.0, limit=5)', store.search("remote", title_boost=2.0, limit=5))

    # One document per section among the required and important packages:
    # the largest of each, largest first, projected to two metadata fields.
    groups = json.loads(store.aggregate_unique(
        '{"priority": {"$in": ["required", "important"]}}', "section", "installed_size",
        ["priority", "installed_size"]))
    print('\n>>> store.aggregate_unique(\'{"priority": {"$in": ["required", "important"]}}\', "section", '
          '"installed_size", ["priority", "installed_size"])')
    for group in groups[:6]:
        print(f"  {json.dumps(group)}")

    victim = store.search_bm25("editor", limit=1)[0][0]
    with store.begin_read() as txn:
        before = txn.count()
        store.delete(victim)
        print(f"\nread transaction: {before} documents pinned; after delete({victim!r}) the store counts "
              f"{store.count()}, the transaction still {txn.count()}")
        print(f"vacuum() while the transaction is open: {store.vacuum()} (deferred)")
    print(f"vacuum() after it closed: {store.vacuum()}")
    print(f"verify_integrity()['ok']: {store.verify_integrity()['ok']}")


def main():
    path = CORPUS if os.path.exists(CORPUS) else BUILT_IN
    if path == BUILT_IN:
        print(f"{CORPUS} not found; using the package records of {os.path.relpath(BUILT_IN)}")
    with tempfile.TemporaryDirectory(prefix="brindlex-demo-") as directory:
        with brindlex.Brindlex(os.path.join(directory, "store")) as store:
            index(store, path)
            tour(store)


if __name__ == "__main__":
    main()
