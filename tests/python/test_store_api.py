"""The two classes as Python types: construction, text signatures and
docstrings, and the conversion of every method's arguments, which happens
before anything else (no gate, nothing read or written)."""

import gc
import inspect
import math
import os
import pathlib
import shutil

import pytest

import brindlex
from brindlex import Brindlex, BrindlexReadTxn

SEARCH = ("(query, filter=None, limit=10, fuzzy_dist=0, title_boost=1.0, body_boost=1.0, return_content=False, "
          "highlight=False, highlight_window=30, page=None, page_size=None, match_any=False, max_result_bytes=None)")
SEARCH_BM25 = ("(query, filter=None, limit=10, return_content=False, highlight=False, highlight_window=30, "
               "page=None, page_size=None, match_any=False, max_result_bytes=None)")
SEARCH_QUERY = ("(query, filter=None, limit=10, title_boost=1.0, body_boost=1.0, default_operator=None, "
                "return_content=False, highlight=False, highlight_window=30, page=None, page_size=None, "
                "max_result_bytes=None)")

STORE_METHODS = {
    "add": "(id, content, title=None, metadata=None, skip_index=None)",
    "add_batch": "(ids, contents, titles=None, metadatas=None, skip_index=None)",
    "delete": "(id)",
    "delete_by_filter": "(filter_json)",
    "persist": "()",
    "search": SEARCH,
    "search_bm25": SEARCH_BM25,
    "search_query": SEARCH_QUERY,
    "get_content": "(id, max_result_bytes=None)",
    "retrieve_items": "(filter_json, max_result_bytes=None)",
    "aggregate_unique": ("(filter_json, group_by_field, sort_by_field, output_fields, descending=True, "
                         "max_result_bytes=None)"),
    "exists": "(filter_json)",
    "count": "()",
    "begin_read": "()",
    "vacuum": "()",
    "refresh_readonly": "()",
    "verify_integrity": "(flush=False)",
    "storage_generation": "()",
    "prewarm_delete_path": "()",
    "_debug_fold_stats": "()",
    "_debug_delta_stats": "()",
    "metadata_memory_weight": "(metadata_json)",
    "close": "()",
    "__enter__": "()",
    "__exit__": "(_exc_type=None, _exc_value=None, _traceback=None)",
}
TXN_METHODS = {
    "count": "()",
    "search": SEARCH,
    "search_bm25": SEARCH_BM25,
    "search_query": SEARCH_QUERY,
    "close": "()",
    "__enter__": "()",
    "__exit__": "(_exc_type=None, _exc_value=None, _traceback=None)",
}
WITH_DOCSTRING = {
    Brindlex: {"add_batch", "search", "search_bm25", "search_query", "get_content", "retrieve_items",
               "aggregate_unique", "metadata_memory_weight", "verify_integrity", "begin_read", "vacuum",
               "refresh_readonly", "storage_generation", "_debug_fold_stats", "close"},
    BrindlexReadTxn: {"count", "search", "search_bm25", "search_query", "close"},
}


@pytest.fixture(scope="module")
def directory(tmp_path_factory):
    # A store allocates over 100 MB of data files up front: one serves the
    # whole module (these tests change little), removed at its end.
    path = tmp_path_factory.mktemp("api")
    yield str(path / "store")
    gc.collect()
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="module")
def store(directory):
    return Brindlex(directory)


@pytest.fixture(scope="module")
def readonly(store, directory):
    return Brindlex(directory, open_readonly_wal=True)


def raised(call, *args, **kwargs):
    with pytest.raises(BaseException) as info:
        call(*args, **kwargs)
    return info.value


# --- classes, signatures, docstrings --------------------------------------------

def test_constructor_signature_and_docstrings():
    assert str(inspect.signature(Brindlex)) == (
        "(storage_path, wal_sync_interval_ms=None, proc_lock_timeout_ms=None, assume_external_process_lock=False, "
        "open_readonly_wal=False, non_blocking_reads=False, auto_persist_wal=True)")
    assert Brindlex.__doc__ == ""
    assert Brindlex.__module__ == BrindlexReadTxn.__module__ == "brindlex"
    doc = BrindlexReadTxn.__doc__
    assert "begin_read" in doc and "vacuum" in doc and "context manager" in doc
    assert BrindlexReadTxn.__text_signature__ is None


@pytest.mark.parametrize("cls, methods", [(Brindlex, STORE_METHODS), (BrindlexReadTxn, TXN_METHODS)])
def test_method_signatures_and_docstrings(cls, methods):
    for name, signature in methods.items():
        method = getattr(cls, name)
        assert str(inspect.signature(method)) == "(self, /" + (", " if signature != "()" else "") + signature[1:], name
        assert bool(method.__doc__) == (name in WITH_DOCSTRING[cls]), name
    own = [n for n, v in vars(cls).items() if callable(v) and not n.startswith("__") or n in ("__enter__", "__exit__")]
    assert sorted(own) == sorted(methods)


def test_read_txn_has_no_constructor():
    error = raised(BrindlexReadTxn)
    assert type(error) is TypeError and str(error) == "No constructor defined for BrindlexReadTxn"


def test_methods_refuse_a_self_of_another_type(store):
    assert type(raised(Brindlex.count, 5)) is TypeError
    assert type(raised(BrindlexReadTxn.count, store)) is TypeError


# --- constructor arguments -------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, expected, name", [
    ((b"{dir}",), {}, TypeError, "storage_path"),
    ((pathlib.Path("{dir}"),), {}, TypeError, "storage_path"),
    (("{dir}",), {"proc_lock_timeout_ms": -1}, OverflowError, None),
    (("{dir}",), {"wal_sync_interval_ms": 2 ** 64}, OverflowError, None),
    (("{dir}",), {"wal_sync_interval_ms": 1.5}, TypeError, "wal_sync_interval_ms"),
    (("{dir}",), {"assume_external_process_lock": None}, TypeError, "assume_external_process_lock"),
    (("{dir}",), {"open_readonly_wal": None}, TypeError, "open_readonly_wal"),
    (("{dir}",), {"non_blocking_reads": None}, TypeError, "non_blocking_reads"),
    (("{dir}",), {"auto_persist_wal": 1}, TypeError, "auto_persist_wal"),
    (("{dir}", None, None, False, False, False, True, 1), {}, TypeError, None),
    (("\udc80",), {}, UnicodeEncodeError, None),
    # A NUL would end the path early, naming another directory.
    (("{dir}\0tail",), {}, ValueError, None),
])
def test_constructor_argument_errors_create_nothing(tmp_path, args, kwargs, expected, name):
    target = tmp_path / "never"

    def fill(value):
        if isinstance(value, str):
            return value.replace("{dir}", str(target))
        if isinstance(value, bytes):
            return os.fsencode(str(target))
        if isinstance(value, pathlib.Path):
            return target
        return value
    error = raised(Brindlex, *[fill(a) for a in args], **kwargs)
    assert type(error) is expected
    if name is not None:
        assert str(error).startswith(f"argument '{name}': ")
        assert isinstance(error.__cause__, TypeError)
    assert not target.exists()


def test_constructor_argument_matching():
    assert str(raised(Brindlex)) == "Brindlex() missing required argument 'storage_path' (pos 1)"
    assert "Brindlex()" in str(raised(Brindlex, "x", bogus=1))


# --- method arguments -------------------------------------------------------------

INF = math.inf
FINITE = "search boost must be finite"

# (method, args, kwargs, exception type, argument named by the message, or the message itself for ValueError)
STORE_ARGUMENT_ERRORS = [
    ("add", (1, "c"), {}, TypeError, "id"),
    ("add", ("a", b"c"), {}, TypeError, "content"),
    ("add", ("a", "c"), {"title": 1}, TypeError, "title"),
    ("add", ("a", "c"), {"metadata": {}}, TypeError, "metadata"),
    ("add", ("a", "c"), {"skip_index": "field"}, TypeError, "skip_index"),
    ("add", ("a", "c"), {"skip_index": ["ok", 2]}, TypeError, "skip_index"),
    ("add", ("\udc80", "c"), {}, UnicodeEncodeError, None),
    ("add_batch", ("ab", ["x", "y"]), {}, TypeError, "ids"),
    ("add_batch", (["a"], None), {}, TypeError, "contents"),
    ("add_batch", (["a"], ["x"]), {"titles": [1]}, TypeError, "titles"),
    ("add_batch", (["a"], ["x"]), {"metadatas": [None]}, TypeError, "metadatas"),
    ("add_batch", (["a"], ["x"]), {"skip_index": 5}, TypeError, "skip_index"),
    ("add_batch", (["a", "b"], ["x"]), {}, ValueError, "ids and contents must have the same length"),
    ("delete", (None,), {}, TypeError, "id"),
    ("delete_by_filter", (b"{}",), {}, TypeError, "filter_json"),
    ("get_content", (1,), {}, TypeError, "id"),
    ("get_content", ("a",), {"max_result_bytes": -1}, OverflowError, None),
    ("retrieve_items", (None,), {}, TypeError, "filter_json"),
    ("retrieve_items", ("{}",), {"max_result_bytes": 1.0}, TypeError, "max_result_bytes"),
    ("aggregate_unique", ("{}", "g", "s", "f"), {}, TypeError, "output_fields"),
    ("aggregate_unique", ("{}", "g", 3, ["f"]), {}, TypeError, "sort_by_field"),
    ("aggregate_unique", ("{}", "g", "s", ["f"]), {"descending": 1}, TypeError, "descending"),
    ("exists", (1,), {}, TypeError, "filter_json"),
    ("verify_integrity", (), {"flush": None}, TypeError, "flush"),
    ("metadata_memory_weight", (1,), {}, TypeError, "metadata_json"),
]

# The searches convert alike on both classes.
SEARCH_ARGUMENT_ERRORS = [
    ("search", (1,), {}, TypeError, "query"),
    ("search", ("q",), {"filter": {}}, TypeError, "filter"),
    ("search", ("q",), {"limit": -1}, OverflowError, None),
    ("search", ("q",), {"limit": 2.0}, TypeError, "limit"),
    ("search", ("q",), {"limit": None}, TypeError, "limit"),
    ("search", ("q",), {"fuzzy_dist": 2 ** 64}, OverflowError, None),
    ("search", ("q",), {"return_content": 1}, TypeError, "return_content"),
    ("search", ("q",), {"highlight": None}, TypeError, "highlight"),
    ("search", ("q",), {"page": -1}, OverflowError, None),
    ("search", ("q",), {"page_size": "1"}, TypeError, "page_size"),
    ("search", ("q",), {"match_any": 0}, TypeError, "match_any"),
    ("search", ("q",), {"title_boost": "x"}, TypeError, "title_boost"),
    ("search", ("q",), {"title_boost": INF}, ValueError, FINITE),
    ("search", ("q",), {"body_boost": math.nan}, ValueError, FINITE),
    ("search", ("q",), {"title_boost": 1e39}, ValueError, FINITE),
    # title_boost is tested before body_boost is converted, and both before the later arguments.
    ("search", ("q",), {"title_boost": INF, "body_boost": "x"}, ValueError, FINITE),
    ("search", ("q",), {"body_boost": INF, "return_content": 1}, ValueError, FINITE),
    ("search", ("q",), {"body_boost": "x", "title_boost": -INF}, ValueError, FINITE),
    ("search_bm25", ("q",), {"match_any": None}, TypeError, "match_any"),
    ("search_bm25", ("q",), {"highlight_window": -5}, OverflowError, None),
    ("search_bm25", ("q",), {"fuzzy_dist": 1}, TypeError, None),
    ("search_query", ("q",), {"default_operator": 1}, TypeError, "default_operator"),
    ("search_query", ("q",), {"body_boost": 1e39}, ValueError, FINITE),
    ("search_query", ("q",), {"max_result_bytes": 2 ** 64}, OverflowError, None),
    ("search_query", ("q",), {"match_any": True}, TypeError, None),
]


def check_argument_error(error, expected, name):
    assert type(error) is expected, error
    if expected is TypeError and name is not None:
        assert str(error).startswith(f"argument '{name}': "), error
        assert isinstance(error.__cause__, TypeError)
    if expected is ValueError:
        assert str(error) == name


@pytest.mark.parametrize("method, args, kwargs, expected, name", STORE_ARGUMENT_ERRORS + SEARCH_ARGUMENT_ERRORS)
def test_store_argument_errors_come_first(readonly, method, args, kwargs, expected, name):
    # A read-only handle refuses every write at its gate: an argument error
    # raised instead shows that conversion ran before the gate.
    check_argument_error(raised(getattr(readonly, method), *args, **kwargs), expected, name)


@pytest.mark.parametrize("method, args, kwargs, expected, name", SEARCH_ARGUMENT_ERRORS)
def test_read_txn_argument_errors_come_first(store, method, args, kwargs, expected, name):
    txn = store.begin_read()
    txn.close()
    # A closed transaction refuses every query: the argument error comes first.
    check_argument_error(raised(getattr(txn, method), *args, **kwargs), expected, name)


def test_argument_matching_names_the_call(store):
    txn = store.begin_read()
    assert str(raised(store.add, "a")) == "Brindlex.add() missing required argument 'content' (pos 2)"
    assert "Brindlex.search()" in str(raised(store.search, "q", bogus=1))
    assert "BrindlexReadTxn.search_query()" in str(raised(txn.search_query, "q", query="r"))
    assert type(raised(store.count, 1)) is TypeError
    assert type(raised(txn.close, None)) is TypeError
    for keyword_call in (lambda: store.add(id="keyword", content="c", title=None, metadata=None, skip_index=None),
                         lambda: txn.search(query="q", filter=None, limit=10, fuzzy_dist=0, title_boost=1.0,
                                            body_boost=1.0, return_content=False, highlight=False,
                                            highlight_window=30, page=None, page_size=None, match_any=False,
                                            max_result_bytes=None)):
        keyword_call()


def _add_reference(id, content, title=None, metadata=None, skip_index=None):
    """The parameters of Brindlex.add as Python binds them."""


# Calls of add as (positional, keyword) arguments: every order of keywords,
# a keyword that is not an interned name, repeats, unknown names, too many.
ADD_CALLS = [
    (("p1", "c"), {}),
    (("p2", "c", "t"), {"metadata": '{"k": 1}'}),
    (("p3",), {"metadata": '{"k": 2}', "content": "c", "title": "t"}),
    ((), {"skip_index": None, "title": "t", "id": "p4", "content": "c"}),
    ((), {"ti" + "tle": "t", "con" + "tent": "c", "id": "p5"}),
    (("p6", "c", None, None, None), {}),
    (("p7", "c"), {"title": None, "metadata": None, "skip_index": None}),
    (("p8",), {}),
    ((), {"content": "c"}),
    (("p9", "c"), {"id": "p9"}),
    (("p10", "c", "t"), {"title": "t"}),
    (("p11", "c"), {"titel": "t"}),
    (("p12", "c", None, None, None, None), {}),
    (("p13", "c"), {"skip_index": None, "metadata": None, "extra": 1}),
]


@pytest.mark.parametrize("args, kwargs", ADD_CALLS)
def test_add_binds_its_arguments_as_python_does(store, args, kwargs):
    try:
        bound = inspect.signature(_add_reference).bind(*args, **kwargs)
    except TypeError:
        assert type(raised(store.add, *args, **kwargs)) is TypeError
        return
    store.add(*args, **kwargs)
    values = bound.arguments
    (item,) = [i for i in store.retrieve_items("{}") if i[0] == values["id"]]
    assert item[1:] == (values["content"], values.get("title") or "", values.get("metadata") or "{}")


def test_accepted_argument_kinds(store):
    class Index:
        def __index__(self):
            return 3

    class Number:
        def __float__(self):
            return 0.5
    store.add("kinds", "alpha beta", title="t", metadata='{"k": 1}', skip_index=("k",))
    assert len(store.search("alpha", limit=Index(), title_boost=Number(), body_boost=2)) == 1
    assert store.search("alpha", limit=True)[0][0] == "kinds"
    assert store.search("alpha", title_boost=0.0, body_boost=-2.5)[0][0] == "kinds"
    assert store.search_query("alpha", default_operator="and", page=0, page_size=5)[0][0] == "kinds"


def test_refusals_carry_the_text_alone(readonly):
    for call in (lambda: readonly.add("a", "c"), readonly.persist, readonly.vacuum):
        error = raised(call)
        assert type(error) is PermissionError and error.errno is None and error.filename is None
        assert error.args == ("this Brindlex handle was opened read-only (open_readonly_wal=True) and cannot"
                              + " " * 18 + "modify the store",)
