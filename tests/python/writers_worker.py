"""Worker processes of test_store_writers.py, run as `python3 writers_worker.py
MODE ARGS...` with the module on the path. Each prints one JSON line with what
it saw and what was acknowledged to it."""

import json
import os
import random
import sys

from brindlex import Brindlex


def content_of(doc_id, version):
    # Every text names its id and version, so a read that returns another
    # document's bytes (or a torn record) shows.
    return f"{doc_id} v{version} u{doc_id.replace('-', 'x')}v{version}q body text"


def unique_word(doc_id, version):
    return f"u{doc_id.replace('-', 'x')}v{version}q"


def check_store(store, own, owner):
    """Compares one handle with the model of this worker's documents
    (`own`: id -> version) and checks every document it sees for a torn
    text. Returns a list of differences."""
    problems = []
    seen = {}
    for doc_id, content, _title, meta in store.retrieve_items("{}"):
        parts = content.split(" ")
        if len(parts) < 2 or content != content_of(doc_id, int(parts[1][1:])):
            problems.append(("torn", doc_id, content))
            continue
        if json.loads(meta).get("owner") == owner:
            seen[doc_id] = int(parts[1][1:])
    if seen != own:
        problems.append(("items", sorted(seen.items()), sorted(own.items())))
    for doc_id, version in own.items():
        if store.get_content(doc_id) != content_of(doc_id, version):
            problems.append(("content", doc_id, store.get_content(doc_id)))
        hits = [h[0] for h in store.search(unique_word(doc_id, version))]
        if hits != [doc_id]:
            problems.append(("search", doc_id, hits))
    return problems


def differential(path, owner, seed, steps, interval):
    """Random writes to this worker's own ids through one to three handles
    that it drops and reopens at random; persist and vacuum act on the whole
    store. The other workers do the same at the same time."""
    rng = random.Random(seed)
    open_kwargs = {} if interval is None else {"wal_sync_interval_ms": interval}
    handles = [Brindlex(path, **open_kwargs)]
    own = {}
    version = 0
    problems = []
    for _ in range(steps):
        store = rng.choice(handles)
        op = rng.random()
        doc_id = f"{owner}-{rng.randrange(12)}"
        meta = json.dumps({"owner": owner, "grp": rng.randrange(3)})
        if op < 0.35:
            version += 1
            store.add(doc_id, content_of(doc_id, version), metadata=meta)
            own.setdefault(doc_id, version)
        elif op < 0.55:
            ids = sorted({f"{owner}-{rng.randrange(12)}" for _ in range(rng.randrange(1, 5))})
            version += 1
            store.add_batch(ids, [content_of(i, version) for i in ids], metadatas=[meta] * len(ids))
            for i in ids:
                own.setdefault(i, version)
        elif op < 0.7:
            store.delete(doc_id)
            own.pop(doc_id, None)
        elif op < 0.78:
            # Only this worker's documents carry its owner.
            store.delete_by_filter(json.dumps({"owner": owner}))
            own.clear()
        elif op < 0.84:
            store.persist()
        elif op < 0.88:
            store.vacuum()
        elif op < 0.94 and len(handles) > 1:
            handles.remove(store)
            del store
        else:
            handles.append(Brindlex(path, **open_kwargs))
        for h in handles:
            problems += check_store(h, own, owner)
    print(json.dumps({"own": own, "problems": problems}))


def batches(path, owner, count):
    """Opens a handle, writes one batch, reads it back, drops the handle."""
    store = Brindlex(path)
    ids = [f"{owner}-{i}" for i in range(count)]
    meta = json.dumps({"owner": owner})
    store.add_batch(ids, [content_of(i, 1) for i in ids], metadatas=[meta] * count)
    problems = check_store(store, {i: 1 for i in ids}, owner)
    print(json.dumps({"ids": ids, "problems": problems}), flush=True)


def add_and_exit(path):
    store = Brindlex(path)
    store.add("last", "acknowledged just before the process ends")
    sys.stdout.flush()
    # No teardown, no final sync: what the call acknowledged must already
    # be in wal.bin.
    os._exit(0)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "differential":
        interval = None if sys.argv[5] == "default" else int(sys.argv[5])
        differential(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[6]), interval)
    elif mode == "batches":
        batches(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif mode == "add_and_exit":
        add_and_exit(sys.argv[2])
