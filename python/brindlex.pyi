# Type information for the extension module brindlex, installed beside it.
# Every parameter may be passed by position or by keyword, as in the module.
from types import TracebackType
from typing import Iterable, List, Literal, Optional, Sequence, Tuple, TypedDict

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
    name: str
    ok: bool
    expected_len: int
    expected_crc: int
    actual_len: int
    actual_crc: int

class _IntegrityReport(TypedDict):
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
    ) -> List[_Hit]: ...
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
    ) -> List[_Hit]: ...
    def search_query(
        self,
        query: str,
        filter: Optional[str] = None,
        limit: int = 10,
        title_boost: float = 1.0,
        body_boost: float = 1.0,
        default_operator: Optional[str] = None,
        return_content: bool = False,
        highlight: bool = False,
        highlight_window: int = 30,
        page: Optional[int] = None,
        page_size: Optional[int] = None,
        max_result_bytes: Optional[int] = None,
    ) -> List[_Hit]: ...

class RecoveryRequiredError(RuntimeError): ...
class TransientStateError(OSError): ...

class Brindlex(_Searches):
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
    ) -> None: ...
    def add_batch(
        self,
        ids: Sequence[str],
        contents: Sequence[str],
        titles: Optional[Sequence[Optional[str]]] = None,
        metadatas: Optional[Sequence[str]] = None,
        skip_index: Optional[Sequence[str]] = None,
    ) -> None: ...
    def delete(self, id: str) -> None: ...
    def delete_by_filter(self, filter_json: str) -> int: ...
    def persist(self) -> None: ...
    def get_content(self, id: str, max_result_bytes: Optional[int] = None) -> Optional[str]: ...
    def retrieve_items(self, filter_json: str, max_result_bytes: Optional[int] = None) -> List[_Item]: ...
    def aggregate_unique(
        self,
        filter_json: str,
        group_by_field: str,
        sort_by_field: str,
        output_fields: Sequence[str],
        descending: bool = True,
        max_result_bytes: Optional[int] = None,
    ) -> str: ...
    def exists(self, filter_json: str) -> bool: ...
    def count(self) -> int: ...
    def begin_read(self) -> BrindlexReadTxn: ...
    def vacuum(self) -> bool: ...
    def refresh_readonly(self) -> bool: ...
    def verify_integrity(self, flush: bool = False) -> _IntegrityReport: ...
    def storage_generation(self) -> Tuple[int, Tuple[_FileStat, _FileStat]]: ...
    def prewarm_delete_path(self) -> bool: ...
    def _debug_fold_stats(self) -> Tuple[int, int, int]: ...
    def _debug_delta_stats(self) -> Tuple[int, int]: ...
    def close(self) -> None: ...
    def __enter__(self) -> Brindlex: ...
    def __exit__(
        self,
        _exc_type: Optional[type[BaseException]] = None,
        _exc_value: Optional[BaseException] = None,
        _traceback: Optional[TracebackType] = None,
    ) -> Literal[False]: ...
    def metadata_memory_weight(self, metadata_json: str) -> int: ...

class BrindlexReadTxn(_Searches):
    def count(self) -> int: ...
    def close(self) -> None: ...
    def __enter__(self) -> BrindlexReadTxn: ...
    def __exit__(
        self,
        _exc_type: Optional[type[BaseException]] = None,
        _exc_value: Optional[BaseException] = None,
        _traceback: Optional[TracebackType] = None,
    ) -> Literal[False]: ...

def _downgrade_snapshot_to_legacy_v3(base: str) -> None: ...
def scan_json_chunk(data: bytes, state: int = 0) -> Tuple[int, int, int, int]: ...
def scan_json_text(text: str) -> Tuple[int, int, int]: ...
def scan_json_texts(texts: Iterable[str]) -> Tuple[int, int, int]: ...
