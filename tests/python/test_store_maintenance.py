"""The maintenance methods from Python: verify_integrity's dict checked
against the files themselves, storage_generation against os.stat and the
.version rules, refresh_readonly, vacuum, the debug hooks, the metadata
weight, and the legacy snapshot downgrade."""

import gc
import os
import zlib

import pytest

import brindlex
from brindlex import Brindlex

REPORT_KEYS = ["ok", "verified", "format_version", "errors", "files"]
FILE_KEYS = ["name", "ok", "expected_len", "expected_crc", "actual_len", "actual_crc"]


def test_verify_integrity_reports_the_files(path):
    store = Brindlex(path)
    assert store.verify_integrity() == {"ok": True, "verified": False, "format_version": None, "errors": [],
                                        "files": []}
    store.add_batch(["a", "b"], ["one text", "two texts"])
    report = store.verify_integrity(flush=True)
    assert list(report) == REPORT_KEYS
    assert report["ok"] is True and report["verified"] is True and type(report["format_version"]) is int
    assert report["errors"] == [] and report["files"]
    for entry in report["files"]:
        assert list(entry) == FILE_KEYS and entry["ok"] is True
        with open(os.path.join(path, entry["name"]), "rb") as f:
            data = f.read()
        # The used prefix of a data file (they are grown ahead), the whole snapshot.
        assert entry["actual_len"] <= len(data) and entry["actual_crc"] == zlib.crc32(data[:entry["actual_len"]])
        assert (entry["expected_len"], entry["expected_crc"]) == (entry["actual_len"], entry["actual_crc"])
    snapshot = [e for e in report["files"] if e["name"] == "snapshot.bin"]
    assert snapshot and snapshot[0]["actual_len"] == os.path.getsize(os.path.join(path, "snapshot.bin"))
    assert store.verify_integrity(flush=False) == report


def stat_tuple(path):
    s = os.stat(path)
    return (s.st_dev, s.st_ino, s.st_size, s.st_mtime_ns, s.st_ctime_ns)


def test_storage_generation(path):
    store = Brindlex(path)
    os.remove(os.path.join(path, "wal.bin"))
    assert store.storage_generation() == (0, (None, None))
    store.add("a", "text")
    store.persist()
    version, (wal, snapshot) = store.storage_generation()
    assert version == 0
    assert wal == stat_tuple(os.path.join(path, "wal.bin"))
    assert snapshot == stat_tuple(os.path.join(path, "snapshot.bin"))

    version_file = os.path.join(path, ".version")
    for text, expected in [(" 42\n", 42), ("-3", -3), ("+7", 7), ("4.0", 0), ("", 0), ("-", 0), ("0x10", 0),
                           ("\u2003 5\u00a0", 5), (str(2 ** 127 - 1), 2 ** 127 - 1), (str(-2 ** 127), -2 ** 127),
                           (str(2 ** 127), 0)]:
        with open(version_file, "w", encoding="utf-8") as f:
            f.write(text)
        assert store.storage_generation()[0] == expected, text
    with open(version_file, "wb") as f:
        f.write(b"\xff1")
    with pytest.raises(OSError):
        store.storage_generation()


def test_refresh_readonly_follows_the_writer(path):
    # Every commit reaches wal.bin before the write returns. A writable
    # handle's refresh catches it up with the other writers: always True.
    writer = Brindlex(path, wal_sync_interval_ms=0)
    writer.add("a", "first words")
    writer.persist()
    assert writer.refresh_readonly() is True
    reader = Brindlex(path, open_readonly_wal=True)
    assert reader.refresh_readonly() is True
    writer.add("b", "second words")
    assert reader.count() == 1
    assert reader.refresh_readonly() is True and reader.count() == 2
    writer.persist()
    assert reader.refresh_readonly() is False


def test_vacuum_and_prewarm(path):
    store = Brindlex(path)
    store.add_batch(["a", "b", "c"], ["kept one", "gone two", "kept three"], metadatas=['{"n": 1}'] * 3)
    assert store.vacuum() is False
    store.delete("b")
    assert store.vacuum() is True
    assert store.count() == 2 and sorted(h[0] for h in store.search("kept")) == ["a", "c"]
    assert [i[0] for i in store.retrieve_items("{}")] == ["a", "c"]
    store.prewarm_delete_path()
    assert store.prewarm_delete_path() is False


def test_debug_hooks_and_metadata_weight(path):
    store = Brindlex(path)
    assert store._debug_fold_stats()[2] == 4000
    assert all(type(v) is int for v in store._debug_fold_stats() + store._debug_delta_stats())
    assert len(store._debug_delta_stats()) == 2

    def weight(text):
        # Commas, opening brackets and colons outside strings, by a plain walk.
        counts, inside, escaped = {",": 0, "[": 0, "{": 0, ":": 0}, False, False
        for ch in text.encode():
            ch = chr(ch)
            if inside:
                inside, escaped = (inside, False) if escaped else (ch != '"', ch == "\\")
            elif ch == '"':
                inside = True
            elif ch in counts:
                counts[ch] += 1
        return max(4 * len(text.encode()),
                   288 * counts[","] + 128 * (counts["["] + counts["{"]) + 256 * counts[":"])
    for text in ["{}", '{"a":1}', '{"a":[1,2,3],"b":{"c":"x,y:{"}}', '"' + "long string " * 40 + '"', "é" * 50]:
        assert store.metadata_memory_weight(text) == weight(text), text


def test_downgrade_to_the_legacy_layout(path, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    with pytest.raises(OSError) as info:
        brindlex._downgrade_snapshot_to_legacy_v3(str(empty))
    assert type(info.value) is OSError and str(info.value) == "no snapshot"
    with pytest.raises(TypeError, match="^argument 'base': "):
        brindlex._downgrade_snapshot_to_legacy_v3(os.fsencode(path))
    with pytest.raises(ValueError, match="^embedded null character in base$"):
        brindlex._downgrade_snapshot_to_legacy_v3(path + "\0ignored")

    store = Brindlex(path)
    store.add_batch(["a", "b"], ["legacy alpha", "legacy beta"], metadatas=['{"k": "x"}', '{"k": "y"}'])
    store.persist()
    before = store.search("legacy")
    del store
    gc.collect()
    for name in ("integrity.bin", "snapshot.witness", "store.id"):
        assert os.path.exists(os.path.join(path, name))
    assert brindlex._downgrade_snapshot_to_legacy_v3(path) is None
    # A store of the older layout has no manifest and no witness, and the
    # downgraded one opens as it is.
    for name in ("integrity.bin", "snapshot.witness", "store.id", "snapshot.bin.tmp"):
        assert not os.path.exists(os.path.join(path, name)), name
    again = Brindlex(path)
    assert sorted(h[0] for h in again.search("legacy")) == sorted(h[0] for h in before) == ["a", "b"]
    assert [i[0] for i in again.retrieve_items('{"k": "y"}')] == ["b"]


def test_vacuum_failed_past_its_commit_point_poisons_the_handle(path, monkeypatch, capfd):
    store = Brindlex(path)
    store.add_batch(["a", "b"], ["kept", "gone"])
    store.delete("b")
    monkeypatch.setenv("BRINDLEX_VACUUM_FAIL_STAGE", "snapshot-replaced")
    with pytest.raises(brindlex.RecoveryRequiredError) as info:
        store.vacuum()
    text = str(info.value)
    assert text.startswith("Brindlex vacuum failed after its commit point (OSError: Injected vacuum failpoint at "
                           "snapshot-replaced). ") and info.value.args == (text,)
    monkeypatch.delenv("BRINDLEX_VACUUM_FAIL_STAGE")
    for call in (lambda: store.add("c", "x"), store.count, store.begin_read, store.verify_integrity):
        with pytest.raises(brindlex.RecoveryRequiredError) as again:
            call()
        assert str(again.value) == text
    del store, call  # the last call is a bound method of the handle
    gc.collect()
    assert "Brindlex warning: closing poisoned handle: " + text in capfd.readouterr().err
    recovered = Brindlex(path)
    assert recovered.count() == 1 and [h[0] for h in recovered.search("kept")] == ["a"]
