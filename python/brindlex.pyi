"""An embedded full-text document store with ranked search.

A store is a directory of files that `Brindlex(path)` opens in this process;
it holds documents (an id, a body, an optional title and JSON metadata) and
searches them three ways: `search_bm25` (BM25 ranking), `search_query` (a
query language) and `search` (a boost sum with fuzzy terms). Filters,
paging, highlights and grouped aggregation come with them.

Text: documents and queries are cut into terms by the same rules, so a
query term matches exactly the words that were cut the same way.

1. Markup: everything from a "<" to the next ">" (line breaks included) is
   blanked as an HTML tag. "Name <user@host>" indexes only "name", and
   "count < limit and total > maximum" loses "limit and total". A "<"
   without a ">" after it is a plain separator. To keep such text
   searchable, replace "<" before adding it: content.replace("<", " ").
2. Folding: lower case, with accents and other combining marks dropped
   ("Café" is "cafe"). No stemming: "editor" does not match "editors".
3. Words: runs of letters and digits (any script). Everything else
   separates words, the apostrophe and the underscore included: "don't"
   gives "don" (and "t", dropped by rule 5), "foo_bar" gives "foo" and
   "bar", "user@host" gives "user" and "host".
4. Compounds: words joined by exactly one "-", "." or "/" form a group.
   When a word of the group holds an ASCII digit the group is one term,
   its words run together: "GPL-2+" is "gpl2", "BSD-3-clause" is
   "bsd3clause", "x86-64" is "x8664", "2024-01-15" is "20240115". Without
   a digit each word stands alone: "e-mail" gives "mail" (and "e"),
   "well-known" gives "well" and "known".
5. Terms of one byte are dropped: "a", "c", "2", a lone "é" (it folds to
   "e"). A character of 2 UTF-8 bytes or more ("ß", "日") is a term.

So `gpl-2`, `GPL-2+` and `gpl2` all find "GPL-2"; `gpl` finds only a
standalone "GPL", not "GPL-2" or "GPL-3"; `2` or `a` alone finds nothing.
"""

from types import TracebackType
from typing import Iterable, List, Literal, Optional, Sequence, Tuple, TypedDict, final

__all__ = [
    "Brindlex",
    "BrindlexReadTxn",
    "RecoveryRequiredError",
    "TransientStateError",
    "_downgrade_snapshot_to_legacy_v3",
    "scan_json_chunk",
    "scan_json_text",
    "scan_json_texts",
]

# A search hit: (id, score, title, metadata_json, content, highlight); content
# is None unless return_content=True, highlight None unless highlight=True.
_Hit = Tuple[str, float, str, str, Optional[str], Optional[str]]
# A record of retrieve_items: (id, content, title, metadata_json).
_Item = Tuple[str, str, str, str]
# A file's (st_dev, st_ino, st_size, st_mtime_ns, st_ctime_ns), None when missing.
_FileStat = Optional[Tuple[int, int, int, int, int]]

class _FileCheck(TypedDict):
    """One data file as verify_integrity found it against integrity.bin."""

    name: str
    ok: bool
    expected_len: int
    expected_crc: int
    actual_len: int
    actual_crc: int

class _IntegrityReport(TypedDict):
    """What verify_integrity returns: ok is False when a file is damaged;
    verified is False when the store has no integrity.bin (yet)."""

    ok: bool
    verified: bool
    format_version: Optional[int]
    errors: List[str]
    files: List[_FileCheck]

# The three searches, which both classes have with the same parameters (a
# base of the stub's own: at run time each class defines them itself).
class _Searches:
    def search(
        self,
        query: str,
        filter: Optional[str] = None,
        limit: int = 10,
        fuzzy_dist: int = 0,
        title_boost: float = 1.0,
        body_boost: float = 1.0,
        return_content: bool = False,
        highlight: bool = False,
        highlight_window: int = 30,
        page: Optional[int] = None,
        page_size: Optional[int] = None,
        match_any: bool = False,
        max_result_bytes: Optional[int] = None,
    ) -> List[_Hit]:
        """Searches for documents holding every term of the query (any term
        with match_any=True); quoted phrases must occur as written. The
        score is a sum of title_boost and body_boost over the fields that
        hold the terms, with a bonus for terms that stand together as in the
        query; scores tie often, and ties go to the later document.

        Returns a list of (id, score, title, metadata_json, content,
        highlight), best first.

        query: text cut into terms by the rules of the module's docstring
            (`gpl-2` and `gpl2` are one term, `a` none).
        fuzzy_dist: also accept words within this many character edits of
            a query term, in the search and in highlights (0: exact words
            only).
        title_boost, body_boost: what a term found in the title, in the
            body, adds to the score.
        match_any: a document needs only one of the terms.
        filter, limit, return_content, highlight, highlight_window, page,
        page_size, max_result_bytes: as in search_bm25.
        """
    def search_bm25(
        self,
        query: str,
        filter: Optional[str] = None,
        limit: int = 10,
        return_content: bool = False,
        highlight: bool = False,
        highlight_window: int = 30,
        page: Optional[int] = None,
        page_size: Optional[int] = None,
        match_any: bool = False,
        max_result_bytes: Optional[int] = None,
    ) -> List[_Hit]:
        """Searches for documents holding every term of the query (any term
        with match_any=True), ranked by BM25 over title and body; quoted
        phrases must occur as written. The usual search for plain queries.

        Returns a list of (id, score, title, metadata_json, content,
        highlight), best first.

        query: text cut into terms by the rules of the module's docstring
            (`gpl-2` and `gpl2` are one term, `a` none); a query without
            any term finds nothing.
        filter: the text of a JSON filter object, e.g.
            json.dumps({"section": "utils"}); None: every document.
        limit: how many hits at most, when page_size is None.
        return_content: fill in the body (index 4) instead of None.
        highlight: fill in a snippet (index 5): about highlight_window
            words of the body where the terms are densest, HTML-escaped,
            with each matched word wrapped in <em> and </em>. None when the
            body holds no query term as a whole word between white space
            (a hit on "foo_bar" for `foo` gets None).
        highlight_window: the snippet's length in words.
        page, page_size: with page_size, page number `page` (from 0,
            default 0) of page_size hits, in place of limit; page_size=0
            returns []. page alone is not used.
        match_any: a document needs only one of the terms.
        max_result_bytes: a budget on a weighted estimate of the result's
            memory; a result over it raises ValueError. None: no budget.
        """
    def search_query(
        self,
        query: str,
        filter: Optional[str] = None,
        limit: int = 10,
        title_boost: float = 1.0,
        body_boost: float = 1.0,
        default_operator: Optional[Literal["and", "or"]] = None,
        return_content: bool = False,
        highlight: bool = False,
        highlight_window: int = 30,
        page: Optional[int] = None,
        page_size: Optional[int] = None,
        max_result_bytes: Optional[int] = None,
    ) -> List[_Hit]:
        """Searches with the query language, ranked by BM25 weighted by the
        boosts:

            a b            either (default_operator="and": both)
            +a -b          must, must not
            a AND b, a OR b, NOT a, a AND NOT b   (upper case only)
            ( ... )        grouping
            "a b"          a phrase: the words side by side, in this order
            title:a, body:a, title:( ... )        one field only
            a^2, ( ... )^0.5                      boosts

        Adjacent words bind tighter than AND and NOT, which bind tighter
        than OR. Malformed input never raises: what cannot be read is
        dropped (an unmatched ")" ends the query). A query of only "-"
        terms finds nothing.

        Returns a list of (id, score, title, metadata_json, content,
        highlight), best first.

        query: the query; each word is cut into terms by the rules of the
            module's docstring. A word that gives several terms (`foo_bar`,
            `user@host`) stands for them combined by default_operator.
        title_boost, body_boost: weights of the title's and the body's
            scores.
        default_operator: how adjacent words combine: "or" (None, the
            default) or "and" (compared without regard to case).
        filter, limit, return_content, highlight, highlight_window, page,
        page_size, max_result_bytes: as in search_bm25.
        """

class RecoveryRequiredError(RuntimeError):
    """The handle refuses all work after a failure that left its state
    uncertain (a failed sync of the log, an interrupted checkpoint or
    vacuum): close it and open the store again, which recovers."""

class TransientStateError(OSError):
    """A read-only open met a checkpoint or vacuum being published: try
    again shortly."""

@final
class Brindlex(_Searches):
    """A store, opened in this process:

        Brindlex(storage_path, wal_sync_interval_ms=None,
                 proc_lock_timeout_ms=None, assume_external_process_lock=False,
                 open_readonly_wal=False, non_blocking_reads=False,
                 auto_persist_wal=True)

    Every write is in wal.bin when the call returns; there is no commit.
    `with Brindlex(path) as store:` closes the store when the block ends
    (unlike a sqlite3 connection's with block, which commits and stays
    open). Any number of handles, in this process or others, may open one
    store; writes are serialised by a lock on its .proc_lock file. A handle
    belongs to the process that opened it: a forked child opens its own.

    storage_path: the store's directory, created with its parents when
        missing. Give each store a directory of its own: it keeps its files
        there (docs.bin, wal.bin and a dozen more), and a vacuum removes
        every file whose name ends in ".vac".
    wal_sync_interval_ms: how long a commit may leave the sync of wal.bin
        to a background thread, so that a burst of writes shares one sync;
        0 syncs every commit before the call returns. A crash of the
        process loses nothing either way; a crash of the machine can lose
        the writes of the last interval. None: BRINDLEX_WAL_SYNC_INTERVAL_MS,
        else 250.
    proc_lock_timeout_ms: how long to wait for .proc_lock, held by another
        handle's write, before raising TimeoutError. None:
        BRINDLEX_PROC_LOCK_TIMEOUT_MS, else 5000.
    assume_external_process_lock: the caller keeps other processes from
        writing at the same time; the handle takes no process lock (its own
        threads are still kept apart).
    open_readonly_wal: a read-only handle: writes raise PermissionError; it
        sees the writes of others after refresh_readonly(), and must be
        reopened once another handle has checkpointed or vacuumed (then
        refresh_readonly() returns False). The store must exist
        (FileNotFoundError); an open that meets a checkpoint or vacuum
        being published raises TransientStateError: try again.
    non_blocking_reads: queries take no lock and answer from the handle's
        view as of its last catch-up (its last write, or a query through
        the lock) instead of catching up with other handles first.
    auto_persist_wal: a write also checkpoints once wal.bin has grown past
        BRINDLEX_PERSIST_WAL_THRESHOLD_BYTES (256 MiB).

    An open that refuses a damaged store raises OSError saying what failed
    and how to recover.
    """

    def __init__(
        self,
        storage_path: str,
        wal_sync_interval_ms: Optional[int] = None,
        proc_lock_timeout_ms: Optional[int] = None,
        assume_external_process_lock: bool = False,
        open_readonly_wal: bool = False,
        non_blocking_reads: bool = False,
        auto_persist_wal: bool = True,
    ) -> None: ...
    def add(
        self,
        id: str,
        content: str,
        title: Optional[str] = None,
        metadata: Optional[str] = None,
        skip_index: Optional[Sequence[str]] = None,
    ) -> None:
        """Adds a document. When the store already holds one with this id,
        nothing changes and nothing is raised: the old document stays. To
        replace it, delete(id) first, then add.

        id: the document's id (up to 10,000,000 bytes).
        content: the body, indexed for search (up to 100,000,000 bytes).
        title: indexed as well, searchable on its own as title: in
            search_query; None: no title ("" in results).
        metadata: the text of a JSON object, e.g. json.dumps({"size": 5}),
            which filters select on; None stores "{}". Anything but an
            object raises ValueError.
        skip_index: names of metadata members whose values this document
            leaves out of the filter indexes: filters on them do not find
            it, though its metadata is stored whole.
        """
    def add_batch(
        self,
        ids: Sequence[str],
        contents: Sequence[str],
        titles: Optional[Sequence[Optional[str]]] = None,
        metadatas: Optional[Sequence[str]] = None,
        skip_index: Optional[Sequence[str]] = None,
    ) -> None:
        """Adds many documents in one call and one commit of the log: the
        fast way to load a store. Ids already in the store are skipped, as
        add skips them, and so is a later copy of an id within the batch.
        Every document is checked before any is written: one over a limit
        or with bad metadata raises ValueError and adds nothing.

        ids, contents: one id and one body per document; lists of different
            lengths raise ValueError.
        titles: per document, a title or None; None, or a list shorter than
            ids, leaves the rest without a title.
        metadatas: per document, a JSON object text; None, or a list
            shorter than ids, gives the rest "{}".
        skip_index: as in add, for every document of the batch.
        """
    def delete(self, id: str) -> None:
        """Deletes the document with this id; an id that is not in the
        store is no error. The space is reclaimed by vacuum()."""
    def delete_by_filter(self, filter_json: str) -> int:
        """Deletes every document that the filter (the text of a JSON
        filter object) selects; returns how many it deleted."""
    def persist(self) -> None:
        """Writes a checkpoint: the whole index as snapshot.bin, synced and
        published atomically, after which wal.bin is emptied. Read-only
        handles of the store must reopen after it."""
    def get_content(self, id: str, max_result_bytes: Optional[int] = None) -> Optional[str]:
        """The body of the document with this id, or None when there is
        none.

        max_result_bytes: a budget on the estimated memory of the body (4
            bytes per byte of UTF-8); over it raises ValueError.
        """
    def retrieve_items(self, filter_json: str, max_result_bytes: Optional[int] = None) -> List[_Item]:
        """Every document that the filter selects, in insertion order, as
        (id, content, title, metadata_json): note the order, unlike a
        search hit's.

        filter_json: the text of a JSON filter object; "{}" selects all.
        max_result_bytes: a budget on the weighted memory of all records;
            over it raises ValueError.
        """
    def aggregate_unique(
        self,
        filter_json: str,
        group_by_field: str,
        sort_by_field: str,
        output_fields: Sequence[str],
        descending: bool = True,
        max_result_bytes: Optional[int] = None,
    ) -> str:
        """One document per distinct value of a metadata member, as a JSON
        array text: for each group the document with the highest (lowest)
        sort_by_field, projected to group_by_field and output_fields, in
        the order of those sort values.

        Documents whose group_by_field is missing, null, an object or an
        empty array belong to no group and are left out; one whose value is
        an array belongs to the group of each element (and shows the whole
        array).

        filter_json: the text of a JSON filter object; "{}" selects all.
        group_by_field: the metadata member whose values form the groups.
        sort_by_field: the metadata member that picks each group's
            document ("id" or "_id": insertion order). Values compare as
            numbers < texts < booleans < missing or null, so with
            descending=True a document that lacks the member is picked
            over every number.
        output_fields: metadata members copied into each object besides
            the group's (those a document lacks are left out).
        descending: pick the highest sort value per group and put the
            highest first; False: the lowest.
        max_result_bytes: a budget on the weighted memory of the result;
            over it raises ValueError.
        """
    def exists(self, filter_json: str) -> bool:
        """Whether the filter (the text of a JSON filter object) selects any
        document."""
    def count(self) -> int:
        """The number of documents in the store."""
    def begin_read(self) -> BrindlexReadTxn:
        """A read transaction pinned to the store as it stands: its queries
        answer from that state whatever is written later, until it is
        closed (or its with block ends). While it is open, vacuum()
        defers: close it promptly."""
    def vacuum(self) -> bool:
        """Compacts a store from which documents were deleted, renumbering
        its rows; queries keep answering meanwhile. Returns False when
        there was nothing to do or a read transaction is open (it defers)."""
    def refresh_readonly(self) -> bool:
        """A read-only handle replays what other handles appended to
        wal.bin since its open or last refresh and returns True; it returns
        False once another handle has checkpointed or vacuumed the store:
        close it and open a new one then (retrying on TransientStateError).
        A writable handle catches up with the other writers and returns
        True."""
    def verify_integrity(self, flush: bool = False) -> _IntegrityReport:
        """Checks the data files against the checksums in integrity.bin.

        flush: False checks the last checkpoint's state on disk; True
            writes a checkpoint first and checks what it wrote.
        """
    def storage_generation(self) -> Tuple[int, Tuple[_FileStat, _FileStat]]:
        """(version, (wal.bin's stat, snapshot.bin's stat)): the version
        read from the store's .version file (0 when missing), and each
        file's (st_dev, st_ino, st_size, st_mtime_ns, st_ctime_ns), None
        when it does not exist. A checkpoint or a vacuum changes them."""
    def prewarm_delete_path(self) -> bool:
        """Clears deleted documents out of the numeric metadata indexes now
        rather than in a later vacuum (a delete leaves them there in a store
        whose row capacity is above BRINDLEX_REVERSE_REUSE_MAX_CAPACITY);
        False when there was nothing to clear."""
    def _debug_fold_stats(self) -> Tuple[int, int, int]:
        """A test hook: (last fold cost in microseconds, publishing cost
        since the fold in microseconds, fold balance times 1000)."""
    def _debug_delta_stats(self) -> Tuple[int, int]:
        """A test hook: (documents added, documents deleted) since the last
        fold of the index."""
    def close(self) -> None:
        """Closes the store at once: syncs the log, releases the locks,
        unmaps and closes the files. Closing twice is harmless; any other
        method of a closed store raises ValueError "store is closed". Read
        transactions begun on it keep answering until they are closed."""
    def __enter__(self) -> Brindlex:
        """The store itself; the with block's end closes it."""
    def __exit__(
        self,
        _exc_type: Optional[type[BaseException]] = None,
        _exc_value: Optional[BaseException] = None,
        _traceback: Optional[TracebackType] = None,
    ) -> Literal[False]:
        """Closes the store (exceptions of the block pass on)."""
    def metadata_memory_weight(self, metadata_json: str) -> int:
        """What one metadata JSON text weighs in a max_result_bytes budget,
        so that a caller can share one budget across several searches."""

@final
class BrindlexReadTxn(_Searches):
    """A read transaction, made by Brindlex.begin_read(): its count() and
    searches answer from the store as it stood at begin_read, whatever is
    written later, and never block a writer. While it is open the store's
    vacuum() defers: close it, or use it in a with block, promptly. When its
    handle reloads the store after another handle's vacuum, it is stale:
    its queries raise ValueError."""

    def count(self) -> int:
        """The number of documents in the pinned state."""
    def close(self) -> None:
        """Releases the pinned state; closing twice is harmless. Later
        queries raise ValueError "read transaction is closed"."""
    def __enter__(self) -> BrindlexReadTxn:
        """The transaction itself; the with block's end closes it."""
    def __exit__(
        self,
        _exc_type: Optional[type[BaseException]] = None,
        _exc_value: Optional[BaseException] = None,
        _traceback: Optional[TracebackType] = None,
    ) -> Literal[False]:
        """Closes the transaction (exceptions of the block pass on)."""

def _downgrade_snapshot_to_legacy_v3(base: str) -> None:
    """A test hook: rewrites base/snapshot.bin in an older layout, so that
    tests can open a store of that layout."""

def scan_json_chunk(data: bytes, state: int = 0) -> Tuple[int, int, int, int]:
    """Counts (commas, opening brackets, colons) outside JSON strings in one
    chunk of a byte stream, and returns them with the state (0 to 3) to
    pass with the next chunk, so that a string may span chunks."""

def scan_json_text(text: str) -> Tuple[int, int, int]:
    """(commas, opening brackets, colons) outside JSON strings in the text."""

def scan_json_texts(texts: Iterable[str]) -> Tuple[int, int, int]:
    """(commas, opening brackets, colons) outside JSON strings, summed over
    the texts; a str itself raises TypeError."""
