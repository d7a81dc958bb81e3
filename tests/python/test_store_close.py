"""Closing a store: close() and the with block tear the handle down at once
(files closed, maps gone, the store free for another process), a second
close does nothing, every other method of a closed handle raises, read
transactions keep answering until they close, and a close waits for the calls
other threads are in (or, from inside a call of its own thread, leaves the
teardown to that call's end)."""

import gc
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from brindlex import Brindlex

CLOSED = "store is closed"

# Every method but close() and __exit__, with arguments it accepts.
CALLS = {
    "add": ("z", "text"),
    "add_batch": (["y"], ["text"]),
    "delete": ("a",),
    "delete_by_filter": ('{"k": "v"}',),
    "persist": (),
    "search": ("alpha",),
    "search_bm25": ("alpha",),
    "search_query": ("alpha",),
    "get_content": ("a",),
    "retrieve_items": ("{}",),
    "aggregate_unique": ("{}", "k", "k", ["k"]),
    "exists": ("{}",),
    "count": (),
    "begin_read": (),
    "vacuum": (),
    "refresh_readonly": (),
    "verify_integrity": (),
    "storage_generation": (),
    "prewarm_delete_path": (),
    "_debug_fold_stats": (),
    "_debug_delta_stats": (),
    "metadata_memory_weight": ("{}",),
    "__enter__": (),
}


def fill(store):
    store.add_batch(["a", "b", "c"], ["shared alpha", "shared beta", "shared gamma"],
                    metadatas=['{"k": "v"}', '{"k": "w"}', "{}"])


def held(path):
    """The open descriptors and the mapped regions of this process that name
    a file of the store."""
    fds = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            fds += os.readlink(f"/proc/self/fd/{fd}").startswith(path + "/")
        except OSError:
            pass  # the descriptor of the listing itself
    with open("/proc/self/maps") as maps:
        mapped = sum(path + "/" in line for line in maps)
    return fds, mapped


def open_fd_count():
    return len(os.listdir("/proc/self/fd"))


def test_close_releases_files_and_maps_at_once(path):
    before = open_fd_count()
    store = Brindlex(path)
    fill(store)
    fds, mapped = held(path)
    assert fds >= 8 and mapped >= 7, (fds, mapped)
    # A traceback that keeps the frame (and so the handle) alive no longer
    # keeps the store open.
    try:
        raise RuntimeError("keeps a frame")
    except RuntimeError as error:
        kept = error
    assert store.close() is None
    assert held(path) == (0, 0)
    assert open_fd_count() == before
    assert store.close() is None and store.__exit__(None, None, None) is False
    del kept, store
    gc.collect()
    assert open_fd_count() == before


def test_a_closed_handle_refuses_every_other_method(path):
    store = Brindlex(path)
    fill(store)
    store.close()
    assert sorted(CALLS) == sorted(n for n, v in vars(Brindlex).items()
                                   if callable(v) and n not in ("close", "__exit__", "__new__"))
    for name, args in CALLS.items():
        with pytest.raises(ValueError) as info:
            getattr(store, name)(*args)
        assert str(info.value) == CLOSED, name
    # The documents were durable before the handle went: a new one sees them.
    with Brindlex(path) as again:
        assert again.count() == 3


def test_with_block_closes_and_lets_exceptions_through(path):
    with Brindlex(path) as store:
        assert type(store) is Brindlex
        fill(store)
    with pytest.raises(ValueError, match=CLOSED):
        store.count()
    assert held(path) == (0, 0)
    with pytest.raises(KeyError):
        with Brindlex(path) as store:
            raise KeyError("propagates")
    with pytest.raises(ValueError, match=CLOSED):
        store.count()
    # A handle closed inside the block is left as it is by the exit.
    with Brindlex(path) as store:
        store.close()
    with pytest.raises(ValueError, match=CLOSED):
        with store:
            pass


CHILD = textwrap.dedent("""
    import sys, time
    from brindlex import Brindlex
    started = time.monotonic()
    store = Brindlex(sys.argv[1], proc_lock_timeout_ms=1, wal_sync_interval_ms=0)
    store.add("child", "written by another process")
    store.persist()
    store.delete("a")
    assert store.vacuum()
    print(store.count(), round(time.monotonic() - started, 3))
""")


def test_another_process_writes_checkpoints_and_vacuums_after_close(path):
    # A deferred sync (the default interval) that the close must make durable.
    store = Brindlex(path, wal_sync_interval_ms=60_000)
    fill(store)
    store.add("d", "shared delta")
    store.close()
    child = subprocess.run([sys.executable, "-c", CHILD, path], capture_output=True, text=True, timeout=60,
                           env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert child.returncode == 0, child.stderr
    assert child.stdout.split()[0] == "4"  # a, b, c, d, child, less a


def test_read_transaction_outlives_the_close_until_it_closes(path):
    store = Brindlex(path)
    fill(store)
    txn = store.begin_read()
    store.close()
    assert txn.count() == 3
    assert sorted(h[0] for h in txn.search_bm25("shared")) == ["a", "b", "c"]
    assert held(path)[1] > 0  # the transaction holds the index's maps
    txn.close()
    # Closed, though still referenced: the maps and files went with it.
    assert held(path) == (0, 0)
    with pytest.raises(ValueError, match="read transaction is closed"):
        txn.count()


class Gate:
    """An argument whose conversion blocks until released: a call that is in
    progress with the interpreter lock free for other threads."""

    def __init__(self, inside=None):
        self.entered = threading.Event()
        self.go = threading.Event()
        self.inside = inside

    def __index__(self):
        self.entered.set()
        if self.inside is not None:
            self.inside()
        else:
            assert self.go.wait(30)
        return 5


def test_close_waits_for_a_call_of_another_thread(path):
    store = Brindlex(path)
    fill(store)
    gate = Gate()
    results = {}
    searcher = threading.Thread(target=lambda: results.setdefault("hits", store.search("shared", limit=gate)))
    searcher.start()
    assert gate.entered.wait(30)
    closer = threading.Thread(target=store.close)
    closer.start()
    closer.join(0.3)
    assert closer.is_alive()  # waiting for the search
    # New calls are refused while the close waits; the files are still open.
    with pytest.raises(ValueError, match=CLOSED):
        store.count()
    assert held(path)[0] > 0
    gate.go.set()
    searcher.join(30)
    closer.join(30)
    assert not closer.is_alive()
    assert len(results["hits"]) == 3
    assert held(path) == (0, 0)


def test_close_from_inside_a_call_tears_down_when_the_call_ends(path):
    store = Brindlex(path)
    fill(store)
    seen = []

    def close_inside():
        seen.append(store.close())
        seen.append(held(path)[0] > 0)  # the call in progress still has its handle

    hits = store.search("shared", limit=Gate(inside=close_inside))
    assert seen == [None, True]
    assert len(hits) == 3
    assert held(path) == (0, 0)
    with pytest.raises(ValueError, match=CLOSED):
        store.search("shared")
