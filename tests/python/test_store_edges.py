"""The handle at its edges: a forked child holding its parent's handle, an
id whose hash collides with a stored one, a read-only open of a missing
path, the memory of many metadata fields, and the text of a full disk."""

import gc
import hashlib
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from brindlex import Brindlex


def store_files(path):
    """Name -> digest of every file of the store directory."""
    digests = {}
    for name in sorted(os.listdir(path)):
        with open(os.path.join(path, name), "rb") as f:
            digests[name] = hashlib.sha256(f.read()).hexdigest()
    return digests


# --- a forked child ------------------------------------------------------------

def run_in_child(body):
    """Forks; the child runs body() with standard error going to a pipe and
    exits. Answers (what body returned, the child's standard error)."""
    results_r, results_w = os.pipe()
    errors_r, errors_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.dup2(errors_w, 2)
            with os.fdopen(results_w, "w") as out:
                json.dump(body(), out)
            status = 0
        finally:
            os._exit(status)
    os.close(results_w)
    os.close(errors_w)
    with os.fdopen(results_r) as f:
        results = f.read()
    with os.fdopen(errors_r) as f:
        errors = f.read()
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, (status, errors)
    return json.loads(results), errors


def test_a_forked_child_cannot_use_the_inherited_handle(path):
    # Every commit syncs at once: the parent writes nothing while the child runs.
    store = Brindlex(path, wal_sync_interval_ms=0)
    store.add_batch(["p1", "p2"], ["parent text one", "parent text two"], metadatas=['{"n": 1}', '{"n": 2}'])
    store.persist()
    store.add("p3", "parent text three")  # logged, not checkpointed
    store.delete("p2")
    before = store_files(path)
    refusal = f"this handle was opened by process {os.getpid()}; a forked child must open its own handle"
    calls = {
        "add": lambda: store.add("child", "child text"),
        "add_batch": lambda: store.add_batch(["c1"], ["child text"]),
        "delete": lambda: store.delete("p1"),
        "delete_by_filter": lambda: store.delete_by_filter('{"n": 1}'),
        "persist": store.persist,
        "vacuum": store.vacuum,
        "prewarm_delete_path": store.prewarm_delete_path,
        "verify_integrity": lambda: store.verify_integrity(flush=True),
        "search": lambda: store.search("parent"),
        "search_bm25": lambda: store.search_bm25("parent"),
        "search_query": lambda: store.search_query("parent"),
        "get_content": lambda: store.get_content("p1"),
        "retrieve_items": lambda: store.retrieve_items("{}"),
        "aggregate_unique": lambda: store.aggregate_unique("{}", "n", "n", ["n"]),
        "exists": lambda: store.exists("{}"),
        "count": store.count,
        "begin_read": store.begin_read,
    }

    def child():
        raised = {}
        for name, call in calls.items():
            try:
                call()
                raised[name] = None
            except Exception as e:  # noqa: BLE001 - the type is what is checked
                raised[name] = [type(e).__name__, str(e)]
        # Its own handle works: it sees the parent's documents.
        own = Brindlex(path, open_readonly_wal=True)
        seen = [own.count(), own.get_content("p3"), [h[0] for h in own.search("parent")]]
        del own
        return {"raised": raised, "seen": seen}

    results, errors = run_in_child(child)
    assert results["raised"] == {name: ["OSError", refusal] for name in calls}
    assert sorted(results["seen"][2]) == ["p1", "p3"] and results["seen"][:2] == [2, "parent text three"]
    assert errors == ""
    assert store_files(path) == before

    # The parent's handle and documents are as they were, and it goes on.
    assert store.count() == 2 and store.get_content("p3") == "parent text three"
    store.add("p4", "parent text four")
    store.persist()
    del store
    gc.collect()
    reopened = Brindlex(path)
    assert sorted(h[0] for h in reopened.search("parent")) == ["p1", "p3", "p4"]
    assert reopened.get_content("child") is None


def test_a_forked_child_drops_the_inherited_handle_silently(path):
    store = Brindlex(path, wal_sync_interval_ms=3_600_000)
    store.add("p1", "written by the parent")  # in wal.bin, its sync deferred: the parent still owes it
    wal = os.path.join(path, "wal.bin")
    with open(wal, "rb") as f:
        written = f.read()
    assert written

    def child():
        nonlocal store
        del store
        gc.collect()
        return "dropped"

    results, errors = run_in_child(child)
    assert results == "dropped" and errors == ""
    with open(wal, "rb") as f:
        assert f.read() == written  # the child neither wrote nor cut the log
    del store  # the parent's drop syncs the record; it writes nothing twice
    gc.collect()
    assert os.path.getsize(wal) == len(written)
    reopened = Brindlex(path)
    assert reopened.count() == 1 and reopened.get_content("p1") == "written by the parent"


# --- lookups by id ---------------------------------------------------------------

def fnv1a_64(data):
    h = 0xCBF29CE484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def test_get_content_compares_the_stored_id(path):
    stored, absent = "id-6666ae66cda61770", "id-d8e63d6df60d9015"
    assert fnv1a_64(stored.encode()) == fnv1a_64(absent.encode())
    store = Brindlex(path)
    store.add(stored, "the stored document")
    assert store.get_content(stored) == "the stored document"
    assert store.get_content(absent) is None
    assert store.get_content(absent, max_result_bytes=0) is None
    store.persist()
    del store
    gc.collect()
    reopened = Brindlex(path)
    assert reopened.get_content(absent) is None and reopened.get_content(stored) == "the stored document"


# --- read-only opens -------------------------------------------------------------

@pytest.mark.parametrize("missing", ["store", os.path.join("a", "b", "store")])
def test_read_only_open_of_a_missing_path_creates_nothing(tmp_path, missing):
    target = tmp_path / missing
    with pytest.raises(FileNotFoundError) as info:
        Brindlex(str(target), open_readonly_wal=True)
    assert str(info.value) == "No such file or directory (os error 2)"
    assert list(tmp_path.iterdir()) == []


# --- memory per metadata field ---------------------------------------------------

GROWTH_SCRIPT = textwrap.dedent("""
    import json, sys
    from brindlex import Brindlex

    def rss_bytes():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * {page}

    fields, path = int(sys.argv[1]), sys.argv[2]
    # Short names keep a million fields within the metadata size limit.
    digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    def name(i):
        s = ""
        while True:
            s, i = digits[i % 62] + s, i // 62
            if i == 0:
                return s
    metadata = json.dumps({{name(i): i % 10 for i in range(fields)}}, separators=(",", ":"))
    store = Brindlex(path)
    store.add("warm", "warm up", metadata='{{"x": 1}}')
    before = rss_bytes()
    store.add("wide", "a document of many fields", metadata=metadata)
    grown = rss_bytes() - before
    assert store.count() == 2
    assert [h[0] for h in store.search("fields", filter='{{"0": {{"$gte": 0, "$lt": 1}}}}')] == ["wide"]
    print(json.dumps({{"bytes": len(metadata), "growth": grown}}))
""").format(page=os.sysconf("SC_PAGE_SIZE"))


def grow_in_child(tmp_path, fields):
    script = tmp_path / "grow.py"
    script.write_text(GROWTH_SCRIPT)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, str(script), str(fields), str(tmp_path / "store")], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.skipif(any(lib in os.environ.get("LD_PRELOAD", "") for lib in ("asan", "tsan")),
                    reason="a sanitizer's allocator changes what memory growth measures")
def test_numeric_metadata_fields_cost_memory_by_their_values(tmp_path):
    # The memory of a numeric field grows with its one value, not with 64
    # row sets per field.
    hundred_thousand = grow_in_child(tmp_path, 100_000)
    assert hundred_thousand["growth"] < 100 * 2**20, hundred_thousand
    shutil.rmtree(tmp_path / "store")
    # A million fields, within the 10 MB limit of a metadata text, add.
    million = grow_in_child(tmp_path, 1_000_000)
    assert million["bytes"] <= 10_000_000, million
    assert million["growth"] < 1536 * 2**20, million


# --- a full disk -----------------------------------------------------------------

@pytest.fixture
def small_disk(tmp_path):
    """A 160 MiB tmpfs (a store's data files take about 115 MiB), or a skip
    where this process may not mount one."""
    mount = tmp_path / "disk"
    mount.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=160m", "tmpfs", str(mount)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip("no tmpfs mount here: " + mounted.stderr.strip())
    try:
        yield mount
    finally:
        gc.collect()
        subprocess.run(["umount", "-l", str(mount)], check=True)


def fill_disk(directory):
    """Writes a file until the disk is full; answers its path."""
    filler = os.path.join(directory, "filler")
    block = b"\0" * (1 << 20)
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(block)
        except OSError:
            pass
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass
    return filler


def test_checkpoint_on_a_full_disk_reads_as_every_os_error(small_disk):
    path = str(small_disk / "store")
    store = Brindlex(path)
    # Several MiB of snapshot: its first buffer write fails while the index
    # is still being encoded.
    ids = [f"d{i}" for i in range(30_000)]
    store.add_batch(ids, [f"u{i}a u{i}b u{i}c" for i in range(30_000)])
    filler = fill_disk(str(small_disk))
    with pytest.raises(OSError) as info:
        store.persist()
    assert type(info.value) is OSError and str(info.value) == "No space left on device (os error 28)"
    os.remove(filler)
    store.persist()
    del store
    gc.collect()
    reopened = Brindlex(path)
    assert reopened.count() == 30_000 and reopened.get_content("d29999") == "u29999a u29999b u29999c"
