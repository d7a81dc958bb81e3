"""A short tour of brindlex: open a store in a temporary directory, index a
corpus in batches, search it three ways, pin a read transaction, delete and
vacuum.

The corpus is the JSON-lines file named by BENCH_CORPUS (default
/tmp/bench-corpus/debian.jsonl, the apt package records that
`python3 ../shared/tools/corpus.py --apt-update` builds); without it a few
built-in documents stand in.

    PYTHONPATH=build/python python3 examples/demo.py
"""

import itertools
import json
import os
import tempfile
import time

import brindlex

CORPUS = os.environ.get("BENCH_CORPUS", "/tmp/bench-corpus/debian.jsonl")
BATCH = 2000

SAMPLE = [
    {"id": "grep", "title": "GNU grep, egrep and fgrep",
     "content": "grep searches the named input files for lines containing a match to the given pattern.",
     "metadata": {"section": "utils", "priority": "required", "installed_size": 1000}},
    {"id": "sed", "title": "GNU stream editor for filtering/transforming text",
     "content": "sed reads the specified files and modifies the input as specified by a list of commands.",
     "metadata": {"section": "utils", "priority": "required", "installed_size": 800}},
    {"id": "python3", "title": "interactive high-level object-oriented language",
     "content": "Python is an interpreted, interactive, object-oriented programming language.",
     "metadata": {"section": "python", "priority": "optional", "installed_size": 90}},
    {"id": "vim", "title": "Vi IMproved - enhanced vi editor",
     "content": "Vim is an almost compatible version of the UNIX editor Vi, with many new features.",
     "metadata": {"section": "editors", "priority": "optional", "installed_size": 4000}},
]


def documents():
    if not os.path.exists(CORPUS):
        print(f"{CORPUS} not found; using {len(SAMPLE)} built-in documents")
        yield from SAMPLE
        return
    print(f"indexing {CORPUS}")
    with open(CORPUS, encoding="utf-8") as f:
        for line in f:
            yield json.loads(line)


def index(store):
    started, total = time.perf_counter(), 0
    docs = documents()
    while batch := list(itertools.islice(docs, BATCH)):
        store.add_batch([d["id"] for d in batch], [d["content"] for d in batch],
                        titles=[d.get("title") for d in batch],
                        metadatas=[json.dumps(d.get("metadata", {})) for d in batch])
        total += len(batch)
    store.persist()
    print(f"{total} documents added and persisted in {time.perf_counter() - started:.2f} s; "
          f"count() = {store.count()}")


def show(label, hits):
    print(f"\n{label}")
    for id_, score, title, _metadata, _content, highlight in hits:
        print(f"  {score:8.4f}  {id_:28.28}  {title[:60]}")
        if highlight:
            print(f"            {' '.join(highlight.split())[:110]}")


def main():
    with tempfile.TemporaryDirectory(prefix="brindlex-demo-") as directory:
        store = brindlex.Brindlex(os.path.join(directory, "store"))
        index(store)

        show('search("text editor", highlight=True)', store.search("text editor", limit=5, highlight=True))
        show('search("editor", filter={"section": "utils"})',
             store.search("editor", filter='{"section": "utils"}', limit=5))
        show("search_bm25(\"interactive language\")", store.search_bm25("interactive language", limit=5))
        show('search_query(\'title:editor -"stream editor"\')',
             store.search_query('title:editor -"stream editor"', limit=5))

        victim = store.search("editor", limit=1)[0][0]
        with store.begin_read() as txn:
            before = txn.count()
            store.delete(victim)
            print(f"\nread transaction: {before} documents pinned; after deleting {victim!r} the handle "
                  f"counts {store.count()}, the transaction still {txn.count()}")
            print(f"vacuum while the transaction is open: {store.vacuum()}")
        print(f"vacuum after it closed: {store.vacuum()}")
        print(f"verify_integrity(): ok={store.verify_integrity()['ok']}")


if __name__ == "__main__":
    main()
