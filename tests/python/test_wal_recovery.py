"""Recovery of wal.bin at open: a table of damaged and faulty logs, built by an
encoder of the record format of its own (struct and zlib.crc32), opened
writable and read-only, each compared byte for byte with the log the open
must leave; zero tails opened again and again until nothing changes; faults
injected into a child process by a preloaded library (fault_shim.c, compiled
here at test time); a flusher thread that cannot start; a process killed
while it appends a large batch; and logs larger than the memory left."""

import hashlib
import json
import os
import random
import signal
import struct
import subprocess
import sys
import textwrap
import zlib
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


# --- an encoder of the log's format --------------------------------------------

def text(value):
    data = value.encode() if isinstance(value, str) else value
    return struct.pack("<Q", len(data)) + data


def add_payload(doc_id, content, title=None, metadata="{}"):
    title_part = b"\0" if title is None else b"\1" + text(title)
    return struct.pack("<I", 0) + text(doc_id) + text(content) + title_part + text(metadata) + b"\0"


def delete_payload(doc_id):
    return struct.pack("<I", 1) + text(doc_id)


def frame(payload, length=None):
    n = len(payload) if length is None else length
    return b"BWR2" + struct.pack("<II", n, zlib.crc32(payload)) + payload


def batch(*frames):
    body = b"".join(frames)
    fields = struct.pack("<IQ", len(frames), len(body))
    return b"BWB2" + fields + struct.pack("<I", zlib.crc32(fields)) + body


def test_encoder_agrees_with_the_documented_bytes():
    assert frame(add_payload("a", "b")) == (
        b"BWR2" + bytes.fromhex("22000000") + bytes.fromhex("A68FC443") + bytes(4) +
        bytes.fromhex("0100000000000000") + b"a" + bytes.fromhex("0100000000000000") + b"b" + b"\0" +
        bytes.fromhex("0200000000000000") + b"{}" + b"\0")
    assert frame(delete_payload("a"))[8:12] == bytes.fromhex("8ADA2CFF")


# --- children --------------------------------------------------------------------

@pytest.fixture(scope="session")
def shim(tmp_path_factory):
    out = tmp_path_factory.mktemp("shim") / "fault_shim.so"
    subprocess.run([os.environ.get("CC", "cc"), "-O1", "-shared", "-fPIC", "-Wall", "-Werror",
                    str(REPO / "tests/python/fault_shim.c"), "-o", str(out), "-ldl"], check=True)
    return str(out)


def run_child(code, env=None, check=True):
    """Runs `code` in a fresh interpreter; answers its last stdout line as JSON."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    # A sanitizer build preloads its runtime, which must stay first.
    if env and "LD_PRELOAD" in env and os.environ.get("LD_PRELOAD"):
        full_env["LD_PRELOAD"] = os.environ["LD_PRELOAD"] + " " + env["LD_PRELOAD"]
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env, capture_output=True,
                          text=True, timeout=120)
    if check:
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout.strip().splitlines()[-1])
    return done


OPEN_AND_REPORT = """
    import json, sys
    from brindlex import Brindlex
    ids = {ids!r}
    try:
        store = Brindlex({path!r}, open_readonly_wal={readonly!r})
    except OSError as error:
        print(json.dumps({{"error": type(error).__name__, "text": str(error)}}))
    else:
        print(json.dumps({{"present": [i for i in ids if store.get_content(i) is not None], "count": store.count()}}))
"""


def open_and_report(path, readonly, ids, env=None):
    return run_child(OPEN_AND_REPORT.format(path=str(path), readonly=readonly, ids=list(ids)), env)


@pytest.fixture
def store(tmp_path):
    path = tmp_path / "store"
    run_child(f"from brindlex import Brindlex; Brindlex({str(path)!r}); print('{{}}')")
    return path


# --- the table ---------------------------------------------------------------------

DOCS = [(f"d{i:02}", f"document {i} " + "x" * 900) for i in range(24)]
FRAMES = [frame(add_payload(doc_id, content)) for doc_id, content in DOCS]
IDS = [doc_id for doc_id, _ in DOCS]
GOOD = b"".join(FRAMES[:12])
KEPT = IDS[:12]
REST = b"".join(FRAMES[12:])


def flipped(data, at):
    return data[:at] + bytes([data[at] ^ 0x40]) + data[at + 1:]


def over_long(record):
    return record[:4] + struct.pack("<I", 1_500_000_000) + record[8:]


# name, log bytes, what the open does: ("torn", the log a writable open leaves,
# ids present) or ("fails", texts the error holds); a failing open changes
# nothing.
CASES = [
    ("torn-header", GOOD + FRAMES[12][:7], ("torn", GOOD, KEPT)),
    ("torn-payload", GOOD + FRAMES[12][:-3], ("torn", GOOD, KEPT)),
    ("stray-bytes", GOOD + b"\1\2", ("torn", GOOD, KEPT)),
    ("zero-tail", GOOD + bytes(4096), ("torn", GOOD, KEPT)),
    ("zero-tail-short", GOOD + bytes(17), ("torn", GOOD, KEPT)),
    ("over-long-length-before-intact-frames", GOOD + over_long(FRAMES[12]) + REST,
     ("fails", "v2 WAL record length 1500000000 exceeds", "and an intact record follows it")),
    ("over-long-length-at-the-end", GOOD + over_long(FRAMES[12]), ("torn", GOOD, KEPT)),
    ("damage-in-the-middle", GOOD + flipped(FRAMES[12], 40) + REST,
     ("fails", "v2 WAL record CRC mismatch (silent corruption)")),
    ("cut-frame-in-the-middle", GOOD + FRAMES[12][:30] + REST, ("fails", "v2 WAL record CRC mismatch")),
    ("torn-legacy-entry-in-the-middle", GOOD + add_payload("l", "legacy")[:20] + REST,
     ("fails", "and an intact record follows it")),
    ("intact", GOOD + REST, ("torn", GOOD + REST, IDS)),
    ("batch", GOOD + batch(*FRAMES[12:]), ("torn", GOOD + batch(*FRAMES[12:]), IDS)),
    ("unfinished-batch", GOOD + batch(*FRAMES[12:])[:-100], ("torn", GOOD, KEPT)),
    ("unfinished-batch-header", GOOD + batch(*FRAMES[12:])[:15], ("torn", GOOD, KEPT)),
    ("batch-with-a-damaged-record", GOOD + flipped(batch(*FRAMES[12:]), 3000) + FRAMES[0],
     ("fails", "v2 WAL record CRC mismatch")),
    ("batch-zero-filled", GOOD + batch(*FRAMES[12:])[:20 + 3 * len(FRAMES[12])] + bytes(len(REST) - 3 * len(FRAMES[12])),
     ("torn", GOOD, KEPT)),
    ("legacy-entries-then-frames", add_payload("l1", "legacy one") + delete_payload("l1") + add_payload("l2", "two") +
     GOOD, ("torn", None, ["l2"] + KEPT)),
]


def check_case(store, readonly, log, outcome, env=None):
    wal = store / "wal.bin"
    wal.write_bytes(log)
    report = open_and_report(store, readonly, IDS, env)
    kind = outcome[0]
    if kind == "fails":
        assert report.get("error") == "OSError", report
        for part in outcome[1:]:
            assert part in report["text"]
        assert wal.read_bytes() == log
        return
    _, kept_log, present = outcome
    assert report == {"present": [i for i in IDS if i in present], "count": len(present)}
    # None: the whole log is kept.
    assert wal.read_bytes() == (log if readonly or kept_log is None else kept_log)


@pytest.mark.parametrize("readonly", [False, True], ids=["writable", "read-only"])
@pytest.mark.parametrize("name,log,outcome", CASES, ids=[c[0] for c in CASES])
def test_damaged_logs(store, readonly, name, log, outcome):
    check_case(store, readonly, log, outcome)


# Logs of 72 records of 1 MiB each: a delete of an early one, a torn tail,
# an unfinished batch, damage late in the log.
LARGE = [frame(add_payload(f"L{i:02}", f"large {i} " + "y" * (1 << 20))) for i in range(72)]
LARGE_IDS = [f"L{i:02}" for i in range(72)]
LARGE_CASES = [
    # an add in the first 64 MiB deleted after them
    ("delete-across-the-boundary", b"".join(LARGE) + frame(delete_payload("L01")), ("torn", None, 71)),
    ("torn-tail", b"".join(LARGE) + LARGE[0][:100], ("torn", b"".join(LARGE), 72)),
    ("unfinished-batch-across-the-boundary", b"".join(LARGE[:60]) + batch(*LARGE[60:])[:-10],
     ("torn", b"".join(LARGE[:60]), 60)),
    ("damage-past-the-boundary", b"".join(LARGE[:70]) + flipped(LARGE[70], 40) + LARGE[71],
     ("fails", "v2 WAL record CRC mismatch")),
]


@pytest.mark.parametrize("readonly", [False, True], ids=["writable", "read-only"])
@pytest.mark.parametrize("name,log,outcome", LARGE_CASES, ids=[c[0] for c in LARGE_CASES])
def test_large_logs(store, readonly, name, log, outcome):
    wal = store / "wal.bin"
    wal.write_bytes(log)
    report = open_and_report(store, readonly, LARGE_IDS)
    if outcome[0] == "fails":
        assert report.get("error") == "OSError" and outcome[1] in report["text"], report
        assert wal.read_bytes() == log
        return
    _, kept_log, count = outcome
    assert report["count"] == count and len(report["present"]) == count, report
    assert ("L01" in report["present"]) == (name != "delete-across-the-boundary")
    assert wal.read_bytes() == (log if readonly or kept_log is None else kept_log)


# --- zero tails, open after open ------------------------------------------------------

LIST_ITEMS = """
    import json
    from brindlex import Brindlex
    try:
        store = Brindlex({path!r}, open_readonly_wal={readonly!r})
    except OSError as error:
        print(json.dumps({{"error": type(error).__name__, "text": str(error)}}))
    else:
        print(json.dumps({{"items": sorted(item[:2] for item in store.retrieve_items("{{}}"))}}))
        store.close()
"""

ADD_AND_CLOSE = """
    from brindlex import Brindlex
    store = Brindlex({path!r}, wal_sync_interval_ms=0)
    for doc_id, content in {docs!r}:
        store.add(doc_id, content)
    store.close()
    print("{{}}")
"""

ONE_DOC = [("doc1", "the first document")]
WITH_AN_EMPTY_ID = ONE_DOC + [("", "a document whose id is empty")]

# name, documents added, bytes appended to the log, whether they are damage
# inside the log. 30 zero bytes read as an entry of the old unframed format.
ZERO_TAILS = [
    ("a-record-of-zeros-then-a-byte", ONE_DOC, bytes(30) + b"o", True),
    ("zeros-then-a-byte", ONE_DOC, bytes(5000) + b"o", True),
    ("zeros-before-a-frame", ONE_DOC, bytes(64) + frame(add_payload("doc2", "after the zeros")), True),
    ("zeros-to-the-end", ONE_DOC, bytes(30), False),
    ("an-empty-id-then-zeros-then-a-byte", WITH_AN_EMPTY_ID, bytes(30) + b"o", True),
    ("an-empty-id-then-zeros-to-the-end", WITH_AN_EMPTY_ID, bytes(4096), False),
]


@pytest.mark.parametrize("skip", [False, True], ids=["no-skip", "skip"])
@pytest.mark.parametrize("name,docs,tail,inside", ZERO_TAILS, ids=[c[0] for c in ZERO_TAILS])
def test_a_zero_tail_reads_the_same_open_after_open(tmp_path, name, docs, tail, inside, skip):
    # A replay is idempotent: whatever an open cuts, the next open of what it
    # left sees the same documents. Each round opens read-only, then
    # writable, until a round leaves wal.bin as it found it.
    path = tmp_path / "store"
    run_child(ADD_AND_CLOSE.format(path=str(path), docs=docs))
    wal = path / "wal.bin"
    written = wal.read_bytes()
    wal.write_bytes(written + tail)
    env = {"BRINDLEX_ALLOW_WAL_SKIP": "1"} if skip else None
    outcomes = []
    for round_ in range(5):
        before = wal.read_bytes()
        for readonly in (True, False):
            outcomes.append(run_child(LIST_ITEMS.format(path=str(path), readonly=readonly), env))
        if round_ > 0 and wal.read_bytes() == before:
            break
    assert all(outcome == outcomes[0] for outcome in outcomes), outcomes
    if inside and not skip:
        assert outcomes[0]["error"] == "OSError"
        assert outcomes[0]["text"].startswith(
            f"Brindlex wal.bin is corrupt at byte {len(written)} (zero bytes from byte {len(written)} to byte ")
        assert wal.read_bytes() == written + tail
    else:
        assert outcomes[0] == {"items": sorted([doc_id, content] for doc_id, content in docs)}
        assert wal.read_bytes() == written


@pytest.mark.parametrize("readonly", [False, True], ids=["writable", "read-only"])
@pytest.mark.parametrize("where", ["first-record", "middle", "last-record"])
def test_read_error_fails_the_open_and_keeps_the_log(store, shim, readonly, where):
    log = GOOD + REST
    at = {"first-record": 20, "middle": len(GOOD) + 40, "last-record": len(log) - 5}[where]
    env = {"LD_PRELOAD": shim, "BX_SHIM_EIO_PATH": "/wal.bin", "BX_SHIM_EIO_OFFSET": str(at)}
    check_case(store, readonly, log, ("fails", os.strerror(5)), env)


def test_read_error_in_the_scan_for_an_intact_record(store, shim):
    # The over-long frame makes the open look for an intact one after it;
    # a read of that scan fails, which must not make the tail look torn. The
    # replay's own reads stop at the over-long frame, short of the error.
    log = GOOD + over_long(FRAMES[12]) + REST
    env = {"LD_PRELOAD": shim, "BX_SHIM_EIO_PATH": "/wal.bin", "BX_SHIM_EIO_OFFSET": str(len(log) - 10)}
    for readonly in (False, True):
        check_case(store, readonly, log, ("fails", os.strerror(5)), env)


# --- the flusher thread -------------------------------------------------------------

def test_deferred_commits_sync_inline_without_a_flusher_thread(store, shim, tmp_path):
    syncs = tmp_path / "syncs"
    code = f"""
        import json, os
        from brindlex import Brindlex
        store = Brindlex({str(store)!r}, wal_sync_interval_ms=3_600_000)
        open({str(syncs)!r}, "wb").close()
        for i in range(20):
            store.add(f"s{{i}}", "deferred " + str(i))
        print(json.dumps({{"syncs": os.path.getsize({str(syncs)!r})}}), flush=True)
        os._exit(0)  # no teardown: only what was synced is certain
    """
    report = run_child(code, {"LD_PRELOAD": shim, "BX_SHIM_NO_THREADS": "1", "BX_SHIM_SYNC_LOG": str(syncs)})
    assert report["syncs"] >= 20
    assert open_and_report(store, False, [f"s{i}" for i in range(20)])["count"] == 20


# --- a kill during a large batch ------------------------------------------------------

BATCH_WRITER = """
    import sys
    from brindlex import Brindlex
    store = Brindlex({path!r}, wal_sync_interval_ms=0)
    ids = [f"{prefix}{{i}}" for i in range(100)]
    contents = [f"word{{i}} " * 36_000 for i in range(100)]
    print("ready", flush=True)
    sys.stdin.readline()
    store.add_batch(ids, contents)
    print("done", flush=True)
"""


def test_kill_during_a_large_batch_keeps_all_or_none(tmp_path):
    # The append of the batch's 25 MB takes some tens of milliseconds, a few
    # after the start; the rest of the call inserts.
    rng = random.Random()
    for round_ in range(10):
        path = tmp_path / f"store{round_}"
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(BATCH_WRITER.format(path=str(path),
                                                                                            prefix="b"))],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "ready"
        delay = rng.uniform(0.0, 0.1)
        child.stdin.write("go\n")
        child.stdin.flush()
        try:
            child.wait(timeout=delay)
        except subprocess.TimeoutExpired:
            child.send_signal(signal.SIGKILL)
        child.wait()
        present = len(open_and_report(path, False, [f"b{i}" for i in range(100)])["present"])
        assert present in (0, 100), (round_, delay, present)


# --- an allocation failure inside add -------------------------------------------------

MEMORY_CHILD = """
    import json, resource
    from brindlex import Brindlex
    store = Brindlex({path!r}, wal_sync_interval_ms=0)
    store.add("before", "a document added before")
    # Two million distinct terms: counting them needs far more memory than the
    # headroom left below.
    content = " ".join(f"t{{i}}" for i in range(2_000_000))
    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * resource.getpagesize()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mapped + 48 * 2**20, hard))
    try:
        store.add("big", content)
        raised = None
    except MemoryError:
        raised = "MemoryError"
    except BaseException as error:
        raised = type(error).__name__ + ": " + str(error)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    store.add("after", "a document added after")
    print(json.dumps({{"raised": raised, "count": store.count(),
                       "present": [i for i in ("before", "big", "after") if store.get_content(i) is not None],
                       "found": [r[0] for r in store.search("added")]}}))
"""


# Address-space limits do not hold under a sanitizer's shadow memory.
UNDER_SANITIZER = any(lib in os.environ.get("LD_PRELOAD", "") for lib in ("asan", "tsan"))


@pytest.mark.skipif(UNDER_SANITIZER, reason="RLIMIT_AS does not fit a sanitizer's shadow memory")
def test_allocation_failure_inside_add_is_a_memory_error(tmp_path):
    path = str(tmp_path / "store")
    report = run_child(MEMORY_CHILD.format(path=path))
    assert report["raised"] == "MemoryError"
    assert report["present"] == ["before", "after"] and report["count"] == 2
    assert sorted(report["found"]) == ["after", "before"]
    # The refused document's record was taken back out of the log.
    reopened = open_and_report(path, False, ["before", "big", "after"])
    assert reopened == {"present": ["before", "after"], "count": 2}


# --- a log larger than the memory left ---------------------------------------------------

LOG_BYTES = 600 << 20

LIMITED_OPEN = """
    import json, resource
    from brindlex import Brindlex
    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * resource.getpagesize()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    # Room for the open's own maps (the data files take about 120 MiB), not
    # for the whole log.
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (320 << 20), hard))
    try:
        Brindlex({path!r}).close()
        outcome = {{"opened": True}}
    except (MemoryError, OSError) as error:
        outcome = {{"error": type(error).__name__, "text": str(error)}}
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(json.dumps(outcome))
"""


def file_digest(path):
    digest = hashlib.sha1()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def store_with_a_log(path, log, size=None):
    """A new store whose wal.bin holds `log`, grown with a hole to `size`; answers its path."""
    run_child(ADD_AND_CLOSE.format(path=str(path), docs=[]))
    wal = path / "wal.bin"
    with open(wal, "wb") as f:
        f.write(log)
        if size is not None:
            f.truncate(size)
    return wal


@pytest.mark.skipif(UNDER_SANITIZER, reason="RLIMIT_AS does not fit a sanitizer's shadow memory")
def test_a_damaged_length_spanning_the_log_is_damage_under_a_memory_limit(tmp_path):
    # The first frame's length, damaged, spans a log of 600 MiB (a hole after
    # the frames): its checksum is checked before anything is allocated for
    # it, so the open refuses as for a flipped byte, and changes nothing.
    frames = frame(add_payload("a", "alpha")) + frame(add_payload("b", "beta"))
    flipped_store = store_with_a_log(tmp_path / "flipped", flipped(frames, 20))
    expected = open_and_report(flipped_store.parent, False, [])
    assert expected["error"] == "OSError" and "CRC mismatch" in expected["text"], expected

    wal = store_with_a_log(tmp_path / "store", frames[:4] + struct.pack("<I", LOG_BYTES - 12) + frames[8:], LOG_BYTES)
    digest = file_digest(wal)
    assert run_child(LIMITED_OPEN.format(path=str(wal.parent))) == expected
    assert wal.stat().st_size == LOG_BYTES and file_digest(wal) == digest


@pytest.mark.skipif(UNDER_SANITIZER, reason="RLIMIT_AS does not fit a sanitizer's shadow memory")
def test_a_checksummed_frame_larger_than_the_memory_left_is_a_memory_error(tmp_path):
    # A frame of 600 MiB of zeros whose checksum matches: its allocation
    # fails, which is a MemoryError that says where, and the log stays.
    crc = 0
    for _ in range((LOG_BYTES - 12) >> 20):
        crc = zlib.crc32(bytes(1 << 20), crc)
    crc = zlib.crc32(bytes((LOG_BYTES - 12) % (1 << 20)), crc)
    wal = store_with_a_log(tmp_path / "store", b"BWR2" + struct.pack("<II", LOG_BYTES - 12, crc), LOG_BYTES)
    digest = file_digest(wal)
    assert run_child(LIMITED_OPEN.format(path=str(wal.parent))) == {
        "error": "MemoryError", "text": "out of memory while reading the wal.bin record at byte 0"}
    assert wal.stat().st_size == LOG_BYTES and file_digest(wal) == digest
