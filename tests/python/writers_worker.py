"""Worker processes of test_store_writers.py, run as `python3 writers_worker.py
MODE ARGS...` with the module on the path. Each prints one JSON line with what
it saw and what was acknowledged to it."""

import gc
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


def random_writes(path, owner, seed, steps, interval, first_handles=1):
    """Random writes through `first_handles` to four handles that are dropped
    and reopened at random: add, add_batch, delete and delete_by_filter of
    this owner's documents (ids "{owner}-N"), persist and vacuum of the whole
    store, which other owners may write at the same time. After every call
    each handle is compared with the model of this owner's acknowledged
    writes. Returns the model (id -> version) and the differences."""
    rng = random.Random(seed)
    open_kwargs = {} if interval is None else {"wal_sync_interval_ms": interval}
    handles = [Brindlex(path, **open_kwargs) for _ in range(first_handles)]
    model = {}  # id -> (version, group) of every acknowledged add not deleted since
    version = 0
    problems = []
    for step in range(steps):
        store = rng.choice(handles)
        op = rng.random()
        grp = rng.randrange(3)
        meta = json.dumps({"owner": owner, "grp": grp})
        if op < 0.3:
            doc_id = f"{owner}-{rng.randrange(15)}"
            version += 1
            store.add(doc_id, content_of(doc_id, version), metadata=meta)
            model.setdefault(doc_id, (version, grp))
        elif op < 0.5:
            ids = sorted({f"{owner}-{rng.randrange(15)}" for _ in range(rng.randrange(1, 5))})
            version += 1
            store.add_batch(ids, [content_of(i, version) for i in ids], metadatas=[meta] * len(ids))
            for i in ids:
                model.setdefault(i, (version, grp))
        elif op < 0.65:
            doc_id = f"{owner}-{rng.randrange(15)}"
            store.delete(doc_id)
            model.pop(doc_id, None)
        elif op < 0.72:
            gone = [i for i, (_, g) in model.items() if g == grp]
            removed = store.delete_by_filter(json.dumps({"owner": owner, "grp": grp}))
            if removed != len(gone):
                problems.append(("delete_by_filter", step, removed, gone))
            for i in gone:
                del model[i]
        elif op < 0.78:
            store.persist()
        elif op < 0.83:
            store.vacuum()
        elif op < 0.9 and len(handles) > 1:
            handles.remove(store)
            del store
            gc.collect()
        elif len(handles) < 4:
            handles.append(Brindlex(path, **open_kwargs))
        for h in handles:
            problems += [(step,) + p for p in check_store(h, {i: v for i, (v, _) in model.items()}, owner)]
    return {i: v for i, (v, _) in model.items()}, problems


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


def peer(path):
    """Opens a handle and reads, says "ready", and once a line arrives lists
    the store, adds a document and lists it again: what a handle sees after
    another handle's call changed the store under it."""
    store = Brindlex(path)
    store.count()
    print("ready", flush=True)
    sys.stdin.readline()
    try:
        seen = {"before": sorted(item[0] for item in store.retrieve_items("{}"))}
        store.add("from-peer", "added by the peer")
        seen["after"] = sorted(item[0] for item in store.retrieve_items("{}"))
    except Exception as error:
        seen = {"error": f"{type(error).__name__}: {error}"}
    store.close()
    print(json.dumps(seen), flush=True)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "differential":
        interval = None if sys.argv[5] == "default" else int(sys.argv[5])
        own, problems = random_writes(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[6]), interval)
        print(json.dumps({"own": own, "problems": problems}))
    elif mode == "batches":
        batches(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif mode == "add_and_exit":
        add_and_exit(sys.argv[2])
    elif mode == "peer":
        peer(sys.argv[2])
