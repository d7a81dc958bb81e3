"""A round trip through every class, method and function of brindlex, written
to pass `mypy --strict` against the module's stub, and run as a program by
the packaging test (from an installed copy of the module). Prints "round
trip ok" at the end; any failure raises.

Usage: python3 typed_sample.py"""

import json
import os
import tempfile
from typing import List, Optional, Tuple

import brindlex
from brindlex import Brindlex, BrindlexReadTxn, RecoveryRequiredError, TransientStateError


Hit = Tuple[str, float, str, str, Optional[str], Optional[str]]


def ids(hits: List[Hit]) -> List[str]:
    return sorted(hit[0] for hit in hits)


def writes(store: Brindlex) -> None:
    store.add("grep", "grep searches files for lines that match a pattern", title="GNU grep",
              metadata='{"section": "utils", "size": 1245}', skip_index=None)
    store.add_batch(["sed", "vim", "nano"],
                    ["sed edits a stream of text", "Vim is the improved vi editor", "nano is a small text editor"],
                    titles=["stream editor", None, "nano"],
                    metadatas=['{"section": "utils", "size": 987}', '{"section": "editors", "size": 3650}',
                               '{"section": "editors", "size": 2804}'],
                    skip_index=["size"])
    store.add("tmp", "a document to delete")
    store.delete("tmp")
    assert store.delete_by_filter('{"section": "none"}') == 0
    store.persist()


def queries(store: Brindlex) -> None:
    assert store.count() == 4
    assert ids(store.search("editor")) == ["nano", "sed", "vim"]
    bm25 = store.search_bm25("text editor", filter='{"section": "editors"}', limit=5, highlight=True)
    assert ids(bm25) == ["nano"]
    highlight: Optional[str] = bm25[0][5]
    assert highlight is not None and "<em>" in highlight
    assert ids(store.search_query('editor -vim', default_operator="and")) == ["nano", "sed"]
    content: Optional[str] = store.get_content("grep")
    assert content is not None and content.startswith("grep")
    items: List[Tuple[str, str, str, str]] = store.retrieve_items('{"section": "utils"}')
    assert [item[0] for item in items] == ["grep", "sed"]
    groups = json.loads(store.aggregate_unique("{}", "section", "size", ["id"], descending=True))
    assert isinstance(groups, list) and len(groups) == 2
    assert store.exists('{"id": "vim"}') and not store.exists('{"id": "tmp"}')
    assert store.metadata_memory_weight('{"a": 1}') > 0


def transaction(store: Brindlex) -> None:
    txn: BrindlexReadTxn = store.begin_read()
    with txn as same:
        assert same is txn
        store.delete("grep")
        assert txn.count() == 4 and store.count() == 3
        assert "grep" in ids(txn.search("grep")) + ids(txn.search_bm25("grep")) + ids(txn.search_query("grep"))
        assert store.vacuum() is False  # deferred while the transaction is open
    txn.close()
    assert store.vacuum() is True


def maintenance(store: Brindlex, path: str) -> None:
    report = store.verify_integrity(flush=True)
    assert report["ok"] and report["files"][0]["name"]
    version, (wal, snapshot) = store.storage_generation()
    assert isinstance(version, int) and wal is not None and snapshot is not None
    assert store.prewarm_delete_path() in (True, False)
    fold: Tuple[int, int, int] = store._debug_fold_stats()
    delta: Tuple[int, int] = store._debug_delta_stats()
    assert fold[2] == 4000 and len(delta) == 2
    with Brindlex(path, open_readonly_wal=True) as follower:
        store.add("less", "less shows text one screen at a time")
        assert follower.refresh_readonly() and follower.count() == store.count()


def legacy(path: str) -> None:
    brindlex._downgrade_snapshot_to_legacy_v3(path)
    # The downgrade removes the sidecars a store of the old layout lacks.
    for name in ("snapshot.witness", "store.id"):
        assert not os.path.exists(os.path.join(path, name))
    with Brindlex(path, wal_sync_interval_ms=None, proc_lock_timeout_ms=1000, assume_external_process_lock=False,
                  non_blocking_reads=True, auto_persist_wal=True) as store:
        assert sorted(item[0] for item in store.retrieve_items("{}")) == ["less", "nano", "sed", "vim"]


def scans() -> None:
    assert brindlex.scan_json_chunk(b'{"a": [1, "', 0) == (1, 2, 1, 1)
    assert brindlex.scan_json_text('{"a": 1}') == (0, 1, 1)
    assert brindlex.scan_json_texts(['{"a": 1}', "[1, 2]"]) == (1, 2, 1)


def main() -> None:
    assert issubclass(RecoveryRequiredError, RuntimeError) and issubclass(TransientStateError, OSError)
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "store")
        # Every commit synced, so that the read-only follower below sees it.
        with Brindlex(path, wal_sync_interval_ms=0) as store:
            writes(store)
            queries(store)
            transaction(store)
            maintenance(store, path)
            store.persist()
        store.close()
        legacy(path)
    scans()
    print("round trip ok")


if __name__ == "__main__":
    main()
