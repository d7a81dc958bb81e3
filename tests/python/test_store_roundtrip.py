"""Documents through the module end to end: writes, the queries and their
result shapes, persistence across a reopen, a second process, threads, and
the teardown when a handle is released."""

import gc
import json
import os
import struct
import subprocess
import sys
import textwrap
import threading

import pytest

from brindlex import Brindlex

DOCS = [
    ("apple", "Red apples grow on trees in the orchard", "Apple", {"kind": "fruit", "price": 3}),
    ("pear", "Green pears ripen after picking from trees", "Pear", {"kind": "fruit", "price": 5}),
    ("carrot", "Orange carrots grow under the ground", None, {"kind": "vegetable", "price": 1}),
    ("leek", "Leeks are long and mild onions", "Leek", {"kind": "vegetable", "price": 2}),
]


def fill(store):
    ids, contents, titles, metas = zip(*DOCS)
    store.add_batch(list(ids), list(contents), titles=list(titles), metadatas=[json.dumps(m) for m in metas])


@pytest.fixture
def path(path):
    # One level deeper: the open creates the missing parents too.
    return os.path.join(os.path.dirname(path), "nested", "store")


def as_float32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def test_writes_and_queries(path):
    store = Brindlex(path)
    assert os.path.isdir(path)
    fill(store)
    assert store.add("apple", "a duplicate id is skipped") is None
    store.add("fig", "Figs are sweet", metadata=None)
    assert store.count() == 5

    hits = store.search("trees")
    assert {h[0] for h in hits} == {"apple", "pear"}
    for id_, score, title, metadata, content, highlight in hits:
        assert type(score) is float and score > 0 and score == as_float32(score)
        assert title == dict((d[0], d[2]) for d in DOCS)[id_]
        assert json.loads(metadata) == dict((d[0], d[3]) for d in DOCS)[id_]
        assert content is None and highlight is None
    assert [h[:2] for h in hits] == sorted((h[:2] for h in hits), key=lambda h: -h[1])

    full = store.search("carrots", return_content=True, highlight=True)[0]
    assert full[0] == "carrot" and full[2] == "" and full[4] == DOCS[2][1]
    assert "<em>" in full[5] and "</em>" in full[5]
    assert [h[0] for h in store.search("grow", filter='{"kind": "vegetable"}')] == ["carrot"]
    assert [h[0] for h in store.search_bm25("onions")] == ["leek"]
    assert {h[0] for h in store.search_query("grow -ground")} == {"apple"}
    assert {h[0] for h in store.search_query('"mild onions" OR figs')} == {"leek", "fig"}
    assert store.search("trees", page_size=0) == []

    assert store.get_content("pear") == DOCS[1][1]
    assert store.get_content("nobody") is None
    assert store.get_content("fig", max_result_bytes=4 * len("Figs are sweet")) == "Figs are sweet"
    with pytest.raises(ValueError, match="^search result exceeds max_result_bytes$"):
        store.get_content("fig", max_result_bytes=4 * len("Figs are sweet") - 1)

    items = store.retrieve_items('{"kind": "fruit"}')
    assert items == [(d[0], d[1], d[2], json.dumps(d[3])) for d in DOCS[:2]]
    assert [i[0] for i in store.retrieve_items("{}")] == ["apple", "pear", "carrot", "leek", "fig"]
    with pytest.raises(ValueError, match="^retrieve result exceeds max_result_bytes$"):
        store.retrieve_items("{}", max_result_bytes=0)

    groups = json.loads(store.aggregate_unique("{}", "kind", "price", ["kind", "price"]))
    assert isinstance(groups, list) and len(groups) == 2

    assert store.exists('{"kind": "vegetable"}') is True
    assert store.exists('{"kind": "mineral"}') is False
    with pytest.raises(ValueError, match="^Invalid Filter JSON: "):
        store.exists("{")

    assert store.delete("carrot") is None and store.delete("carrot") is None
    assert store.delete_by_filter('{"kind": "fruit"}') == 2
    assert store.count() == 2 and store.exists('{"kind": "fruit"}') is False
    assert [h[0] for h in store.search("grow")] == []


def test_persist_and_reopen_sees_the_same(path):
    store = Brindlex(path)
    fill(store)
    store.delete("leek")
    store.persist()
    store.add("late", "logged after the checkpoint, replayed at open")
    before = (store.count(), store.search("grow trees", match_any=True), store.retrieve_items("{}"))
    del store
    gc.collect()
    again = Brindlex(path)
    assert (again.count(), again.search("grow trees", match_any=True), again.retrieve_items("{}")) == before
    assert again.get_content("late") == "logged after the checkpoint, replayed at open"


def test_read_only_handle_in_another_process(path):
    writer = Brindlex(path)
    fill(writer)
    writer.persist()
    script = textwrap.dedent(f"""
        import brindlex
        reader = brindlex.Brindlex({path!r}, open_readonly_wal=True)
        print(reader.count(), sorted(h[0] for h in reader.search("grow")))
        try:
            reader.add("x", "y")
        except PermissionError as error:
            print(type(error).__name__)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True, env=env, check=True)
    assert done.stdout.split("\n")[:2] == ["4 ['apple', 'carrot']", "PermissionError"]


def test_writer_in_another_process_keeps_its_records(path):
    # Each writable handle holds its own index and follows the other's
    # records before it writes, checkpoints or vacuums.
    first = Brindlex(path, wal_sync_interval_ms=0)
    first.add("mine", "written by the first handle")
    script = f"import brindlex; brindlex.Brindlex({path!r}, wal_sync_interval_ms=0).add('theirs', 'written by the peer')"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run(["/usr/bin/python3", "-c", script], env=env, check=True)
    first.delete("mine")
    assert first.get_content("theirs") == "written by the peer"
    first.persist()
    assert first.vacuum() is True
    del first
    gc.collect()
    reopened = Brindlex(path)
    assert sorted(item[0] for item in reopened.retrieve_items("{}")) == ["theirs"]
    reopened.persist()


def test_threads_share_one_handle(path):
    store = Brindlex(path)
    fill(store)
    expected = store.search("trees grow", match_any=True)
    results, errors = [], []

    def run():
        try:
            for _ in range(40):
                results.append(store.search("trees grow", match_any=True))
        except BaseException as error:
            errors.append(error)
    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(results) == 160 and all(r == expected for r in results)


def open_descriptors_of(target):
    fds = "/proc/self/fd"
    found = 0
    for fd in os.listdir(fds):
        try:
            found += os.readlink(os.path.join(fds, fd)) == target
        except OSError:
            pass
    return found


def test_release_tears_the_handle_down_at_once(path):
    # The teardown closes the handle's wal.bin writer (and syncs what the
    # long interval left unsynced) as soon as the last reference goes, while
    # an open transaction keeps the index.
    store = Brindlex(path, wal_sync_interval_ms=600_000)
    store.add("a", "committed")
    txn = store.begin_read()
    wal = os.path.realpath(os.path.join(path, "wal.bin"))
    assert os.path.getsize(wal) > 0
    assert open_descriptors_of(wal) == 1
    del store
    assert open_descriptors_of(wal) == 0
    assert txn.count() == 1
