"""Publication keeps every acknowledged write: a snapshot that cannot be
examined is never taken for a missing one, a salvaged open never brings the
discarded snapshot back, and writers killed at random moments of persist()
and vacuum(), then killed again while the next open recovers, leave a store
that opens with every acknowledged write and nothing left over."""

import gc
import json
import os
import pathlib
import pwd
import random
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import textwrap
import time
import zlib

import pytest

import brindlex
from brindlex import Brindlex


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def nobody_uid():
    try:
        return pwd.getpwnam("nobody").pw_uid
    except KeyError:
        return None


@pytest.fixture
def shared_dir():
    # A directory that another user can reach (pytest's own are private).
    base = tempfile.mkdtemp(prefix="brindlex-other-user-")
    os.chmod(base, 0o755)
    yield pathlib.Path(base)
    gc.collect()
    shutil.rmtree(base, ignore_errors=True)


def test_snapshot_that_cannot_be_examined_is_not_a_missing_one(shared_dir):
    # A store without witness sidecars and manifest (as an older version
    # wrote it) whose snapshot.bin this user cannot examine: the open must refuse, not open empty and let
    # its next checkpoint overwrite the snapshot.
    uid = nobody_uid()
    if os.geteuid() != 0 or uid is None:
        pytest.skip("needs root to drop to another user")
    tmp_path = shared_dir
    store = str(tmp_path / "store")
    first = Brindlex(store)
    first.add_batch(["a", "b"], ["kept alpha", "kept beta"])
    first.persist()
    del first
    gc.collect()
    for name in ("integrity.bin", "snapshot.witness", "store.id"):
        os.remove(os.path.join(store, name))
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    os.rename(os.path.join(store, "snapshot.bin"), private / "snapshot.bin")
    os.symlink(private / "snapshot.bin", os.path.join(store, "snapshot.bin"))
    for root, dirs, files in os.walk(store):
        for name in dirs + files:
            os.chown(os.path.join(root, name), uid, -1, follow_symlinks=False)
    os.chown(store, uid, -1)
    script = textwrap.dedent(f"""
        import brindlex
        print("imported")
        try:
            store = brindlex.Brindlex({store!r})
        except OSError as error:
            print("refused", type(error).__name__, error)
        else:
            print("opened", store.count())
    """)
    done = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True, env=child_env(),
                          user=uid, check=False)
    if not done.stdout.startswith("imported\n"):
        pytest.skip("the module cannot be loaded as another user: " + done.stderr.strip()[-300:])
    assert done.returncode == 0, done.stderr
    refusal = done.stdout[len("imported\n"):]
    assert refusal.startswith("refused OSError Brindlex snapshot.bin exists but could not be read ("), refusal
    assert "Permission denied" in refusal
    os.remove(os.path.join(store, "snapshot.bin"))
    os.rename(private / "snapshot.bin", os.path.join(store, "snapshot.bin"))
    assert sorted(item[0] for item in Brindlex(store).retrieve_items("{}")) == ["a", "b"]


def forge_witness_crc(store):
    # A witness with a valid checksum of its own that names another CRC for
    # snapshot.bin: the snapshot decodes but is refused.
    witness_path = os.path.join(store, "snapshot.witness")
    with open(witness_path, "rb") as f:
        witness = f.read()
    assert len(witness) == 40 and witness[:8] == b"BXSNAPW1"
    (snapshot_crc,) = struct.unpack_from("<I", witness, 32)
    body = witness[:32] + struct.pack("<I", snapshot_crc ^ 1)
    with open(witness_path, "wb") as f:
        f.write(body + struct.pack("<I", zlib.crc32(body)))


def test_salvaged_open_never_brings_the_discarded_snapshot_back(path, monkeypatch, capfd):
    store = Brindlex(path)
    store.add_batch(["old-1", "old-2"], ["checkpointed first document", "checkpointed second document"])
    store.persist()
    store.add("logged", "written after the checkpoint")
    del store
    gc.collect()
    with open(os.path.join(path, "snapshot.bin"), "rb") as f:
        discarded = f.read()
    forge_witness_crc(path)

    monkeypatch.setenv("BRINDLEX_ALLOW_SNAPSHOT_SALVAGE", "1")
    salvaged = Brindlex(path)
    assert "BRINDLEX_ALLOW_SNAPSHOT_SALVAGE is set, so it is being IGNORED" in capfd.readouterr().err
    assert [item[0] for item in salvaged.retrieve_items("{}")] == ["logged"]
    salvaged.add("new", "a write over the data files after the salvage")
    del salvaged
    gc.collect()
    monkeypatch.delenv("BRINDLEX_ALLOW_SNAPSHOT_SALVAGE")

    # The discarded snapshot is set aside, byte for byte, and its witness is
    # gone: the next open rebuilds from the log alone.
    with open(os.path.join(path, "snapshot.bin.salvaged"), "rb") as f:
        assert f.read() == discarded
    for name in ("snapshot.bin", "snapshot.witness", "store.id"):
        assert not os.path.exists(os.path.join(path, name)), name
    again = Brindlex(path)
    assert sorted(item[0] for item in again.retrieve_items("{}")) == ["logged", "new"]
    assert again.get_content("logged") == "written after the checkpoint"
    assert again.get_content("new") == "a write over the data files after the salvage"
    assert again.get_content("old-1") is None
    again.persist()
    assert again.verify_integrity()["ok"]


# --- Crash tests --------------------------------------------------------------

# The writer: announces every write before it makes it ("B") and after it
# returned ("A"), and the maintenance it runs ("P" persist, "V" vacuum, "M"
# when it returned).
WRITER = textwrap.dedent("""
    import json, random, sys
    import brindlex
    path, seed, start = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    # Every commit synced: a write is acknowledged once it is durable.
    store = brindlex.Brindlex(path, wal_sync_interval_ms=0)
    live = sorted(item[0] for item in store.retrieve_items("{}"))
    out = sys.stdout
    def say(*words):
        out.write(" ".join(words) + "\\n")
        out.flush()
    say("ready")
    n = start
    while True:
        ids = ["d%d" % (n + i) for i in range(20)]
        n += 20
        contents = ["document %s %s" % (i, "word%d " % rng.randrange(50) * rng.randrange(1, 40)) for i in ids]
        say("B", "add", json.dumps(dict(zip(ids, contents))))
        store.add_batch(ids, contents)
        say("A")
        live.extend(ids)
        for victim in rng.sample(live, min(len(live), 8)):
            say("B", "delete", victim)
            store.delete(victim)
            say("A")
            live.remove(victim)
        if rng.random() < 0.5:
            say("P")
            store.persist()
        else:
            say("V")
            store.vacuum()
        say("M")
""")

# The recovering open, killed at a random moment after the import.
RECOVERER = textwrap.dedent("""
    import sys
    import brindlex
    sys.stdout.write("imported\\n")
    sys.stdout.flush()
    brindlex.Brindlex(sys.argv[1])
    sys.stdout.write("opened\\n")
    sys.stdout.flush()
""")

LEFTOVERS = ("checkpoint.pending", "vacuum.journal", "vacuum.intent.v2", "vacuum.intent")


class Child:
    # A child process whose output is read line by line straight from its
    # pipe (no buffering in between, so nothing is lost at the kill); its
    # standard error goes to a file.
    def __init__(self, script, *args):
        self.errors = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE,
                                     stderr=self.errors, env=child_env(), bufsize=0)
        self.pending = b""

    def read_until(self, word, timeout):
        # The lines up to and including `word`, or those that came within
        # `timeout`; whether `word` came.
        lines = []
        deadline = time.monotonic() + timeout
        while True:
            *complete, self.pending = self.pending.split(b"\n")
            for i, line in enumerate(complete):
                lines.append(line.decode())
                if lines[-1] == word:
                    self.pending = b"\n".join(complete[i + 1:] + [self.pending])
                    return lines, True
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                return lines, False
            chunk = os.read(self.proc.stdout.fileno(), 1 << 16)
            if not chunk:
                return lines, False
            self.pending += chunk

    def kill_at_random(self, rng, longest):
        # Reads what the child says for a random time, kills it, and reads
        # the rest; a line cut short by the kill is dropped.
        lines, _ = self.read_until(None, rng.uniform(0, longest))
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        rest = self.pending + self.proc.stdout.read()
        self.proc.stdout.close()
        return lines + [line.decode() for line in rest.split(b"\n")[:-1]]

    def stderr(self):
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace")


def apply_acknowledged(model, lines):
    # The writes whose "A" arrived; the one left in doubt, if any.
    doubt = None
    for line in lines:
        if line.startswith("B "):
            _, kind, arg = line.split(" ", 2)
            doubt = (kind, json.loads(arg) if kind == "add" else arg)
        elif line == "A":
            kind, arg = doubt
            if kind == "add":
                model.update(arg)
            else:
                model.pop(arg)
            doubt = None
    return doubt


def phase_of(lines):
    # What the writer was doing when it was killed.
    for line in reversed(lines):
        if line in ("P", "V"):
            return "persist" if line == "P" else "vacuum"
        return "open" if line == "ready" else "write"
    return "start"


def check_store(path, model, doubt):
    store = Brindlex(path)
    if doubt is not None:
        # An unacknowledged write may or may not have happened, but whole.
        kind, arg = doubt
        if kind == "add":
            present = [store.get_content(i) for i in arg]
            assert present in ([None] * len(arg), list(arg.values())), "a batch applied in part"
            if present[0] is not None:
                model.update(arg)
        elif store.get_content(arg) is None:
            model.pop(arg)
    assert store.count() == len(model)
    for doc_id, content in model.items():
        assert store.get_content(doc_id) == content, doc_id
    report = store.verify_integrity()
    assert report["ok"], report
    del store
    gc.collect()
    names = os.listdir(path)
    stray = [n for n in names if n in LEFTOVERS or n.endswith((".tmp", ".vac"))]
    assert not stray, stray


def test_writers_killed_in_persist_and_vacuum_keep_every_acknowledged_write(path):
    # BRINDLEX_TEST_CRASH_RUNS sets the number of runs (a few in CI).
    runs = int(os.environ.get("BRINDLEX_TEST_CRASH_RUNS", "12"))
    rng = random.Random(os.environ.get("BRINDLEX_TEST_CRASH_SEED", "22"))
    Brindlex(path).persist()
    gc.collect()
    model = {}
    phases = {}
    next_id = 0
    for run in range(runs):
        writer = Child(WRITER, path, str(rng.randrange(1 << 30)), str(next_id))
        lines, ready = writer.read_until("ready", 30)
        assert ready, writer.stderr()
        lines += writer.kill_at_random(rng, 0.6)
        next_id += 20 * sum(1 for line in lines if line.startswith("B add"))
        phase = phase_of(lines)
        phases[phase] = phases.get(phase, 0) + 1
        doubt = apply_acknowledged(model, lines)

        recoverer = Child(RECOVERER, path)
        _, imported = recoverer.read_until("imported", 30)
        assert imported, recoverer.stderr()
        recoverer.kill_at_random(rng, 0.08)

        try:
            check_store(path, model, doubt)
        except AssertionError as error:
            raise AssertionError(f"run {run}, killed in {phase}: {error}") from None
    print("crash runs:", runs, "writer killed in:", dict(sorted(phases.items())))
