"""Several writable handles on one store, in one process and in several: each
follows the others' writes before it writes or answers a query, and what a
write acknowledged is in wal.bin when the call returns."""

import gc
import json
import os
import random
import shutil
import subprocess
import sys
import threading
import time

import pytest

import brindlex
from brindlex import Brindlex

sys.path.insert(0, os.path.dirname(__file__))
from writers_worker import content_of, random_writes  # noqa: E402

WORKER = os.path.join(os.path.dirname(__file__), "writers_worker.py")
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
MODES = [pytest.param(0, id="sync-each-commit"), pytest.param(None, id="default-interval")]


def worker(*args):
    return subprocess.Popen(["/usr/bin/python3", WORKER, *map(str, args)], stdout=subprocess.PIPE, text=True,
                            env=ENV)


def finish(proc):
    out, _ = proc.communicate(timeout=120)
    assert proc.returncode == 0, out
    return json.loads(out.strip().splitlines()[-1])


def assert_fresh_open_holds(path, expected):
    """A fresh handle holds exactly `expected` (id -> content) and the store
    verifies."""
    gc.collect()
    fresh = Brindlex(path)
    assert {item[0]: item[1] for item in fresh.retrieve_items("{}")} == expected
    assert fresh.verify_integrity()["ok"] is True
    assert fresh.verify_integrity(flush=True)["ok"] is True
    del fresh
    gc.collect()


def kwargs_of(interval):
    return {} if interval is None else {"wal_sync_interval_ms": interval}


# ---- the fixed sequences ----

def test_a_handle_sees_another_handles_add_before_its_own(path):
    a, b = Brindlex(path), Brindlex(path)
    a.add("x", "apple pie")
    b.add("y", "banana split")
    assert a.get_content("x") == "apple pie" and a.get_content("y") == "banana split"
    assert [h[0] for h in a.search("apple")] == ["x"] and [h[0] for h in a.search("banana")] == ["y"]
    # Persisting within the sync interval keeps both.
    a.persist()
    del a, b
    assert_fresh_open_holds(path, {"x": "apple pie", "y": "banana split"})


def test_an_add_after_another_handle_persisted(path):
    a = Brindlex(path, wal_sync_interval_ms=0)
    b = Brindlex(path, wal_sync_interval_ms=0)
    b.add("b", "persisted by the second handle")
    b.persist()
    a.add("a", "added by the first handle afterwards")
    assert a.count() == 2 and b.count() == 2
    del a, b
    assert_fresh_open_holds(path, {"b": "persisted by the second handle",
                                   "a": "added by the first handle afterwards"})


def test_a_lagging_handle_checkpoints_and_vacuums_after_catching_up(path):
    a, b = Brindlex(path), Brindlex(path)
    a.add_batch(["p", "q"], ["first of two", "second of two"])
    b.delete("p")
    b.add("r", "third from the other handle")
    assert a.vacuum() is True
    txn = b.begin_read()
    a.add("s", "after the vacuum")
    # b reloads the vacuumed store; its old transaction is stale.
    assert sorted(i[0] for i in b.retrieve_items("{}")) == ["q", "r", "s"]
    with pytest.raises(ValueError):
        txn.count()
    b.persist()
    assert a.refresh_readonly() is True and a.get_content("s") == "after the vacuum"
    del a, b, txn
    assert_fresh_open_holds(path, {"q": "second of two", "r": "third from the other handle",
                                   "s": "after the vacuum"})


def test_an_acknowledged_add_survives_os_exit(path):
    Brindlex(path).add("first", "written before the child")
    gc.collect()
    child = subprocess.run(["/usr/bin/python3", WORKER, "add_and_exit", path], env=ENV, timeout=60)
    assert child.returncode == 0
    assert_fresh_open_holds(path, {"first": "written before the child",
                                   "last": "acknowledged just before the process ends"})


def test_the_record_is_in_the_file_when_the_call_returns(path):
    store = Brindlex(path, wal_sync_interval_ms=600_000)
    wal = os.path.join(path, "wal.bin")
    sizes = [os.path.getsize(wal)]
    store.add("a", "one")
    sizes.append(os.path.getsize(wal))
    store.add_batch(["b", "c"], ["two", "three"])
    sizes.append(os.path.getsize(wal))
    store.delete("a")
    sizes.append(os.path.getsize(wal))
    assert sizes == sorted(sizes) and len(set(sizes)) == 4 and sizes[0] == 0


def test_other_handles_refuse_writes_after_a_vacuum_failed_past_its_commit_point(path, monkeypatch):
    a, b = Brindlex(path), Brindlex(path)
    a.add_batch(["p", "q"], ["kept text", "gone text"])
    a.delete("q")
    monkeypatch.setenv("BRINDLEX_VACUUM_FAIL_STAGE", "post-slot-compaction")
    with pytest.raises(brindlex.RecoveryRequiredError):
        a.vacuum()
    monkeypatch.delenv("BRINDLEX_VACUUM_FAIL_STAGE")
    # The data files are the compacted ones; b's index still describes the
    # old ones, so it must not write until a writable open finished the
    # vacuum.
    with pytest.raises(brindlex.RecoveryRequiredError):
        b.add("r", "would land in the replaced files")
    del a
    gc.collect()
    c = Brindlex(path)
    b.add("r", "after the recovery")
    assert sorted(i[0] for i in b.retrieve_items("{}")) == ["p", "r"]
    assert sorted(i[0] for i in c.retrieve_items("{}")) == ["p", "r"]
    del b, c
    assert_fresh_open_holds(path, {"p": "kept text", "r": "after the recovery"})


SALVAGE = [pytest.param(False, id="no-salvage-setting"), pytest.param(True, id="salvage-setting")]
DOCS = {"p": "kept first", "q": "deleted before the vacuum", "r": "kept second"}


def fail_vacuum_at_its_log_reset(store, path, monkeypatch):
    """The store's vacuum stops with its journal at the log reset: the new
    snapshot.bin is in place beside an empty log, and snapshot.witness still
    describes the old one. The call raises a plain OSError and leaves the
    handle usable."""
    monkeypatch.setenv("BRINDLEX_VACUUM_FAIL_STAGE", "wal-reset")
    with pytest.raises(OSError) as info:
        store.vacuum()
    monkeypatch.delenv("BRINDLEX_VACUUM_FAIL_STAGE")
    assert type(info.value) is OSError and str(info.value) == "Injected vacuum failpoint at wal-reset"
    assert os.path.exists(os.path.join(path, "vacuum.journal"))


@pytest.mark.parametrize("salvage", SALVAGE)
def test_a_peer_handle_finishes_a_vacuum_that_failed_at_its_log_reset(path, monkeypatch, salvage):
    a, b = Brindlex(path), Brindlex(path)
    a.add_batch(list(DOCS), list(DOCS.values()))
    a.persist()
    reader = Brindlex(path, open_readonly_wal=True)
    a.delete("q")
    fail_vacuum_at_its_log_reset(a, path, monkeypatch)
    if salvage:
        monkeypatch.setenv("BRINDLEX_ALLOW_SNAPSHOT_SALVAGE", "1")

    # A read-only handle changes nothing: its refresh finds the store
    # rewritten and keeps its view, and a read-only open waits for a writer.
    assert reader.refresh_readonly() is False
    assert sorted(i[0] for i in reader.retrieve_items("{}")) == ["p", "q", "r"]
    with pytest.raises(brindlex.TransientStateError):
        Brindlex(path, open_readonly_wal=True)

    # The peer's reload finishes the vacuum as an open would, salvaging nothing.
    assert sorted(i[0] for i in b.retrieve_items("{}")) == ["p", "r"]
    assert not {"vacuum.journal", "snapshot.bin.salvaged"} & set(os.listdir(path))
    assert sorted(i[0] for i in Brindlex(path, open_readonly_wal=True).retrieve_items("{}")) == ["p", "r"]
    b.add("s", "added by the peer")
    assert a.get_content("s") == "added by the peer"
    monkeypatch.delenv("BRINDLEX_ALLOW_SNAPSHOT_SALVAGE", raising=False)
    del a, b, reader
    assert_fresh_open_holds(path, {"p": DOCS["p"], "r": DOCS["r"], "s": "added by the peer"})


@pytest.mark.parametrize("salvage", SALVAGE)
def test_a_peer_process_finishes_a_vacuum_that_failed_at_its_log_reset(path, monkeypatch, salvage):
    a = Brindlex(path)
    a.add_batch(list(DOCS), list(DOCS.values()))
    a.persist()
    a.delete("q")
    env = dict(ENV, BRINDLEX_ALLOW_SNAPSHOT_SALVAGE="1") if salvage else ENV
    peer = subprocess.Popen(["/usr/bin/python3", WORKER, "peer", path], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env=env)
    assert peer.stdout.readline() == "ready\n"
    fail_vacuum_at_its_log_reset(a, path, monkeypatch)
    out, _ = peer.communicate("go\n", timeout=120)
    assert peer.returncode == 0, out
    assert json.loads(out) == {"before": ["p", "r"], "after": ["from-peer", "p", "r"]}
    assert a.get_content("from-peer") == "added by the peer"
    del a
    assert_fresh_open_holds(path, {"p": DOCS["p"], "r": DOCS["r"], "from-peer": "added by the peer"})


def test_a_reload_never_salvages_a_snapshot_it_cannot_read(path, monkeypatch):
    a, b = Brindlex(path), Brindlex(path)
    a.add("x", "checkpointed")
    a.persist()
    snapshot = os.path.join(path, "snapshot.bin")
    with open(snapshot, "r+b") as f:
        f.seek(os.path.getsize(snapshot) // 2)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte[0] ^ 0xFF]))
    monkeypatch.setenv("BRINDLEX_ALLOW_SNAPSHOT_SALVAGE", "1")
    # b must reload after a's checkpoint: it refuses, and the damaged
    # snapshot stays where an operator finds it.
    with pytest.raises(OSError, match="snapshot.bin exists but could not be read"):
        b.count()
    assert os.path.exists(snapshot) and not os.path.exists(snapshot + ".salvaged")


# ---- randomized, one process ----

@pytest.mark.parametrize("interval", MODES)
def test_randomized_handles_in_one_process(path, interval):
    # Two to four handles of one process writing the same ids.
    for seed in range(3):
        store = f"{path}-{seed}"
        model, problems = random_writes(store, "all", seed, 120, interval, first_handles=2 + seed)
        assert problems == []
        gc.collect()
        assert_fresh_open_holds(store, {i: content_of(i, v) for i, v in model.items()})
        shutil.rmtree(store, ignore_errors=True)


# ---- randomized, several processes ----

@pytest.mark.parametrize("interval", MODES)
def test_randomized_handles_in_several_processes(path, interval):
    Brindlex(path).persist()
    gc.collect()
    procs = [worker("differential", path, f"w{k}", 100 + k, "default" if interval is None else interval, 80)
             for k in range(3)]
    results = [finish(p) for p in procs]
    expected = {}
    for result in results:
        assert result["problems"] == []
        expected.update({i: content_of(i, v) for i, v in result["own"].items()})
    assert_fresh_open_holds(path, expected)


def test_overlapping_worker_processes(path):
    # For 30 s, up to four processes at a time open the store, write a batch,
    # read it back and drop their handle.
    Brindlex(path).persist()
    gc.collect()
    deadline = time.monotonic() + 30
    running, acknowledged, n = [], {}, 0
    while time.monotonic() < deadline or running:
        while time.monotonic() < deadline and len(running) < 4:
            running.append(worker("batches", path, f"b{n}", 25))
            n += 1
        proc = running.pop(0)
        result = finish(proc)
        assert result["problems"] == []
        acknowledged.update({i: content_of(i, 1) for i in result["ids"]})
    assert n > 8
    assert_fresh_open_holds(path, acknowledged)


# ---- one handle, several threads ----

def test_threads_of_an_externally_locked_handle_lose_nothing(path, monkeypatch):
    # Checkpoints run every few writes, so that one thread's checkpoint meets
    # another thread's write in flight unless the gate keeps them apart.
    monkeypatch.setenv("BRINDLEX_PERSIST_WAL_THRESHOLD_BYTES", "2000")
    store = Brindlex(path, assume_external_process_lock=True)
    errors = []
    kept = [dict() for _ in range(4)]

    def run(k):
        rng = random.Random(k)
        try:
            for i in range(150):
                doc_id = f"t{k}-{rng.randrange(20)}"
                if rng.random() < 0.6:
                    store.add(doc_id, content_of(doc_id, i))
                    kept[k].setdefault(doc_id, i)
                else:
                    store.delete(doc_id)
                    kept[k].pop(doc_id, None)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)
    threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    expected = {i: content_of(i, v) for model in kept for i, v in model.items()}
    assert {item[0]: item[1] for item in store.retrieve_items("{}")} == expected
    del store
    assert_fresh_open_holds(path, expected)


STALE = "read transaction is stale: the store was vacuumed and its ids renumbered"


@pytest.mark.parametrize("reads", [pytest.param({}, id="transactions"),
                                   pytest.param({"non_blocking_reads": True}, id="lock-free-queries")])
def test_reads_running_while_their_handle_reloads_after_another_handles_vacuum(path, reads):
    # Threads read through one handle, on read transactions or lock-free
    # queries, while a second handle deletes and vacuums (renumbering the
    # rows) and the first reloads. Each answer is the state the read pinned,
    # or, for a transaction, the stale refusal: never rows of the other
    # generation.
    reader = Brindlex(path, **reads)
    writer = Brindlex(path)
    rng = random.Random(7)
    live = {}
    problems = []
    for round_no in range(8):
        new = {f"r{round_no}-{k}": f"u{round_no}x{k}" for k in range(60)}
        writer.add_batch(list(new), [f"shared {word}" for word in new.values()])
        live.update(new)
        for doc_id in rng.sample(sorted(live), len(live) // 2):
            writer.delete(doc_id)
            del live[doc_id]
        reader.add(f"probe{round_no}", "probe")  # catches the reader up
        reader.delete(f"probe{round_no}")
        pinned = dict(live)
        txn = None if reads else reader.begin_read()
        source = reader if txn is None else txn
        stop = threading.Event()

        def query(seed):
            pick = random.Random(seed)
            while not stop.is_set():
                doc_id = pick.choice(sorted(pinned))
                try:
                    got = [hit[0] for hit in source.search_bm25(pinned[doc_id])]
                    whole = sorted(hit[0] for hit in source.search_bm25("shared", limit=1000))
                except ValueError as error:
                    if txn is None or str(error) != STALE:
                        problems.append(repr(error))
                    return
                if got != [doc_id] or whole != sorted(pinned):
                    problems.append((doc_id, got, len(whole)))
        threads = [threading.Thread(target=query, args=(round_no * 10 + k,)) for k in range(3)]
        for t in threads:
            t.start()
        time.sleep(0.05)
        assert writer.vacuum() is True
        reader.add(f"after{round_no}", "probe")  # the reload, while the threads query
        reader.delete(f"after{round_no}")
        time.sleep(0.05)
        stop.set()
        for t in threads:
            t.join()
        assert problems == []
        if txn is not None:
            with pytest.raises(ValueError, match="stale"):
                txn.count()
            txn.close()
        assert sorted(hit[0] for hit in reader.search_bm25("shared", limit=1000)) == sorted(live)
