"""Allocation failures inside add and add_batch, made real by RLIMIT_AS in a
child process: the address-space limit is set just above what the child
maps, by a margin that varies from call to call, so that the failures land
in the log phase, in the insert before and after its commit point, and in
the publication. Every call either succeeds or raises MemoryError, after
which the handle must agree with a model of the acknowledged documents and
keep working; a reopen must then find exactly those documents."""

import json
import os
import subprocess
import sys
import zlib
from concurrent.futures import ThreadPoolExecutor

import pytest

from brindlex import Brindlex

# Address-space limits do not hold under a sanitizer's shadow memory.
SANITIZED = any(lib in os.environ.get("LD_PRELOAD", "") for lib in ("asan", "tsan"))

SWEEP = r"""
import json, random, re, resource, sys, zlib
from brindlex import Brindlex

path, seed, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
WORDS = [f"w{i}" for i in range(3000)]
store = Brindlex(path, wal_sync_interval_ms=0)
model = {}      # id -> crc32 of the content, every document acknowledged
refused = []    # ids of documents whose call raised and did not commit them
stages = {}     # the step each MemoryError names -> how often


def text(key, large_allowed):
    # A unique token to search for, common words, now and then many new terms
    # (whose posting-map growth needs large allocations), and in single adds
    # now and then a text over a megabyte, whose log record is encoded outside
    # the log's small buffer into memory of its own.
    words = [key.replace("-", "x")] + rng.choices(WORDS, k=rng.randrange(1, 400))
    if rng.random() < 0.3:
        words += [f"n{rng.randrange(10**9)}" for _ in range(rng.randrange(100, 3000))]
    if large_allowed and rng.random() < 0.3:
        words += WORDS[:2000] * rng.randrange(100, 120)
    return " ".join(words)


def stage_of(message):
    for marker, stage in (("logging the change", "log"), ("while inserting document", "insert"),
                          ("index was being changed", "commit"), ("being published", "publish"),
                          ("store was being loaded", "reload")):
        if marker in message:
            return stage
    return "interpreter" if not message else "other: " + message


def check(docs):
    # The handle answers from the store as the model has it.
    assert store.count() == len(model), (store.count(), len(model))
    for doc_id, content in docs:
        stored = store.get_content(doc_id)
        if doc_id in model:
            assert stored is not None and zlib.crc32(stored.encode()) == model[doc_id], doc_id
        else:
            assert stored is None, doc_id
        found = [row[0] for row in store.search(doc_id.replace("-", "x"), limit=5)]
        assert found == ([doc_id] if doc_id in model else []), (doc_id, found)
    for doc_id in rng.sample(sorted(model), min(10, len(model))):
        stored = store.get_content(doc_id)
        assert stored is not None and zlib.crc32(stored.encode()) == model[doc_id], doc_id


def add(docs, batch):
    if batch:
        store.add_batch([d for d, _ in docs], [c for _, c in docs])
    else:
        store.add(*docs[0])


for i in range(20):
    add([(f"s-{i}", text(f"s-{i}", False))], False)
    model[f"s-{i}"] = zlib.crc32(store.get_content(f"s-{i}").encode())

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
large = 0  # calls with a text over a megabyte so far
for call in range(calls):
    if call % 20 == 0:
        store.persist()  # keeps the reloads short
    batch = rng.random() < 0.5
    docs = [(f"k{call}-{j}", "") for j in range(rng.randrange(2, 5) if batch else 1)]
    docs = [(doc_id, text(doc_id, not batch)) for doc_id, _ in docs]
    # Around the size of a large text, stepping through the copies of it that
    # a call makes (so that they meet the limit in turn); else up to what an
    # insert with many new terms takes.
    largest = max(len(content) for _, content in docs)
    if largest > 1 << 20:
        margin = int(largest * (0.4 + 0.2 * (large % 6)))
        large += 1
    else:
        margin = rng.randrange(0, 3 << 20)
    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * resource.getpagesize()
    error = None
    resource.setrlimit(resource.RLIMIT_AS, (mapped + margin, hard))
    try:
        add(docs, batch)
    except MemoryError as raised:
        error = raised
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    if error is None:
        model.update((doc_id, zlib.crc32(content.encode())) for doc_id, content in docs)
        continue
    message = str(error)
    stage = stage_of(message)
    stages[stage] = stages.get(stage, 0) + 1
    # A batch whose insert failed before a commit keeps what it inserted.
    kept = re.search(r"the first (\d+) document\(s\) of the batch were committed", message)
    committed = int(kept.group(1)) if kept else 0
    if stage == "interpreter":
        # Raised with no text of the engine's (the interpreter ran out
        # first, or the error's own text could not be made): what stays of
        # the call is read back, and must be a prefix of it.
        committed = sum(store.get_content(doc_id) is not None for doc_id, _ in docs)
        assert all(store.get_content(doc_id) is not None for doc_id, _ in docs[:committed]), docs
    model.update((doc_id, zlib.crc32(content.encode())) for doc_id, content in docs[:committed])
    refused.extend(doc_id for doc_id, _ in docs[committed:])
    check(docs)
    # And the handle takes further writes.
    after = (f"a{call}-0", text(f"a{call}-0", False))
    store.add(*after)
    model[after[0]] = zlib.crc32(after[1].encode())
    check([after])

store.close()
print(json.dumps({"model": model, "refused": refused, "stages": stages}))
"""


def run_sweep(path, seed, calls):
    done = subprocess.run([sys.executable, "-c", SWEEP, path, str(seed), str(calls)],
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path),
                                   BRINDLEX_WAL_BUFFER_BYTES=str(64 << 10),
                                   # Every allocation from 64 KiB up maps memory of its own, so
                                   # that it meets the limit instead of reusing freed heap.
                                   GLIBC_TUNABLES="glibc.malloc.mmap_threshold=65536"),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.skipif(SANITIZED, reason="RLIMIT_AS does not fit a sanitizer's shadow memory")
def test_memory_errors_at_every_step_of_a_write_leave_a_usable_handle(path):
    report = run_sweep(path, 7, 80)
    stages = report["stages"]
    # The failures landed in several steps of a write: the log phase, the
    # insert past its commit point, the publication.
    assert {"log", "commit", "publish"} <= stages.keys(), stages
    assert not [stage for stage in stages if stage.startswith("other")], stages

    model, refused = report["model"], report["refused"]
    with Brindlex(path) as store:
        assert store.count() == len(model)
        for doc_id, crc in model.items():
            stored = store.get_content(doc_id)
            assert stored is not None and zlib.crc32(stored.encode()) == crc, doc_id
        assert [doc_id for doc_id in refused if store.get_content(doc_id) is not None] == []


# A document with many numeric metadata fields, and the maps an add copies or
# builds from them, which a failed allocation meets part way. Set-ups:
# - "fresh": the call's document brings the fields, and the fold copies
#   their maps into the new base;
# - "held": the fields are known already and a read transaction holds the
#   published view, so the publication copies the delta that holds them;
# - "reopened": a snapshot holds the fields, and the first add after the
#   open builds the maps derived from them, then folds its new field.
# A limit just below the call's peak makes a copy fail part way. The child
# answers how far its address space grew in the call (calibrate) or makes the
# call under a limit of its mapped size plus a fraction of that growth; the
# handle must then answer from the store as it is, take a later add, and the
# store reopen and verify.
WIDE = r"""
import json, resource, sys
from brindlex import Brindlex

path, fields, call, setup = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
wide = "{" + ",".join(f'"{i:x}":{i % 7}' for i in range(fields)) + "}"
store = Brindlex(path, wal_sync_interval_ms=0)
store.add("a", "hello world")
ids = ["a"]
if setup != "fresh":
    store.add("known", "the fields known", metadata=wide)
    ids.append("known")
if setup == "held":
    txn = store.begin_read()
if setup == "reopened":
    store.persist()
    store.close()
    store = Brindlex(path, wal_sync_interval_ms=0)
metadata = '{"new": 1}' if setup == "reopened" else wide


def mapped():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()


def add():
    if call == "batch":
        store.add_batch(["wide"], ["wide body"], metadatas=[metadata])
    else:
        store.add("wide", "wide body", metadata=metadata)


before = mapped()
if call == "calibrate":
    add()
    with open("/proc/self/status") as status:
        peak = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmPeak:"))
    print(json.dumps({"growth": peak - before}))
    sys.exit(0)
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (before + int(float(sys.argv[5]) * int(sys.argv[6])), hard))
error = None
try:
    add()
except MemoryError as raised:
    error = str(raised)
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
if error is None:
    ids.append("wide")
if setup == "held":
    # Its view stays what it pinned, unless a failed reload made it stale.
    try:
        assert txn.count() == 2
    except ValueError as stale:
        assert error is not None and "stale" in str(stale), (error, stale)
    txn.close()
holders = [i for i in ids if i == "known" or (i == "wide" and metadata == wide)]
assert sorted(i[0] for i in store.retrieve_items("{}")) == sorted(ids), error
assert sorted(i[0] for i in store.retrieve_items('{"1": 1, "3e8": 6}')) == sorted(holders), error
assert [h[0] for h in store.search("hello")] == ["a"]
store.add("later", "added afterwards", metadata='{"later": 1}')
assert [i[0] for i in store.retrieve_items('{"later": 1}')] == ["later"]
store.close()
again = Brindlex(path)
assert sorted(i[0] for i in again.retrieve_items("{}")) == sorted(ids + ["later"])
assert again.verify_integrity()["ok"] is True
print(json.dumps({"error": error}))
"""
WIDE_FIELDS = 200_000
# Fractions of the call's growth, per set-up: the insert, then densely the
# copies that end at the peak, then room to spare. The calls alternate add
# and add_batch.
WIDE_LIMITS = {"fresh": [0.8, 0.93, 0.95, 0.97, 0.99, 0.998, 1.05], "held": [0.9, 0.96, 0.99, 1.05],
               "reopened": [0.05, 0.5, 0.95, 1.05]}


def run_wide(path, *args):
    done = subprocess.run([sys.executable, "-c", WIDE, path, str(WIDE_FIELDS), *map(str, args)],
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                          capture_output=True, text=True, timeout=120)
    # A negative code is the signal that ended the child.
    assert done.returncode == 0, (args, done.returncode, done.stderr[-4000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.skipif(SANITIZED, reason="RLIMIT_AS does not fit a sanitizer's shadow memory")
def test_memory_errors_while_a_wide_document_is_added_leave_a_usable_handle(path):
    with ThreadPoolExecutor(6) as pool:
        growth = dict(zip(WIDE_LIMITS, pool.map(lambda setup: run_wide(f"{path}-{setup}", "calibrate", setup)["growth"],
                                                WIDE_LIMITS)))
        calls = [(setup, fraction) for setup, fractions in WIDE_LIMITS.items() for fraction in fractions]
        errors = list(pool.map(lambda k: run_wide(f"{path}-{k}", "batch" if k % 2 else "add", calls[k][0],
                                                  calls[k][1], growth[calls[k][0]])["error"],
                               range(len(calls))))
    report = list(zip(calls, errors))
    # Every failure is an allocation failure of the insert or of its
    # publication; each sweep reached the publication and ended in success.
    assert all(e is None or "being changed" in e or "being published" in e for e in errors), report
    for setup in WIDE_LIMITS:
        outcomes = [e for (s, _), e in report if s == setup]
        assert any(e is not None and "being published" in e for e in outcomes), report
        assert outcomes[-1] is None, report
