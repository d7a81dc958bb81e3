"""A store on a small tmpfs filled until the disk is full: every failure is a
clean ENOSPC (no SIGBUS from a store through a mapping), no acknowledged
document is lost, and the store reopens on the full disk and again once
there is room. Needs root to mount; skipped otherwise."""
import json
import os
import random
import subprocess
import sys
import tempfile

import pytest

CHILD = r"""
import json, os, random, sys
from brindlex import Brindlex

path, acked_file, phase = sys.argv[1], sys.argv[2], sys.argv[3]

def content(i):
    rng = random.Random(i)
    words = ["w%x" % rng.randrange(4096) for _ in range(3000 + rng.randrange(3000))]
    return " ".join(words)

if phase == "fill":
    # Every add synced before it returns: acknowledged means durable.
    store = Brindlex(path, wal_sync_interval_ms=0)
    acked, failures = [], []
    for i in range(100000):
        doc_id = "d%d" % i
        try:
            store.add(doc_id, content(i), title="t%d" % i, metadata=json.dumps({"n": i}))
            acked.append(doc_id)
            if i % 4 == 3:  # a short log: the data files fill the disk
                store.persist()
        except (OSError, RuntimeError) as e:
            failures.append("%s: %s" % (type(e).__name__, e))
            if len(failures) >= 8:
                break
    json.dump({"acked": acked, "failures": failures}, open(acked_file, "w"))
    del store
elif phase == "check":
    acked = json.load(open(acked_file))["acked"]
    store = Brindlex(path)
    assert store.count() == len(acked), (store.count(), len(acked))
    for doc_id in acked:
        assert store.get_content(doc_id) == content(int(doc_id[1:])), doc_id
    if len(sys.argv) > 4:  # room again: the store goes on
        store.add("after", "room again")
        store.persist()
        assert store.search("again")[0][0] == "after"
    del store
print("ok")
"""


def run_child(*args):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-c", CHILD, *args], env=env, capture_output=True, text=True,
                          timeout=240)


@pytest.fixture
def small_disk():
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mount_point = tempfile.mkdtemp(prefix="brindlex-tmpfs-")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=12m", "tmpfs", mount_point], capture_output=True)
    if done.returncode != 0:
        os.rmdir(mount_point)
        pytest.skip("cannot mount a tmpfs here: " + done.stderr.decode(errors="replace"))
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", mount_point], check=False)
        os.rmdir(mount_point)


def test_full_disk_fails_cleanly_and_keeps_every_acknowledged_document(small_disk, tmp_path):
    store = os.path.join(small_disk, "store")
    acked = str(tmp_path / "acked.json")
    filled = run_child(store, acked, "fill")
    # A SIGBUS would end the child with -7 instead.
    assert filled.returncode == 0, (filled.returncode, filled.stderr[-2000:])
    result = json.load(open(acked))
    assert len(result["acked"]) > 20
    assert result["failures"], "the disk never filled"
    for text in result["failures"]:
        assert "(os error 28)" in text, text
    checked = run_child(store, acked, "check")
    assert checked.returncode == 0, checked.stderr[-2000:]
    subprocess.run(["mount", "-o", "remount,size=64m", small_disk], check=True)
    again = run_child(store, acked, "check", "room")
    assert again.returncode == 0, again.stderr[-2000:]
