"""Read transactions from Python: the with-block protocol, closing, isolation
from later writes, the count a transaction holds (vacuum defers to it and
gets it back when the object is dropped), and life after the handle."""

import gc

import pytest

from brindlex import Brindlex, BrindlexReadTxn

CLOSED = "read transaction is closed"


@pytest.fixture
def store(path):
    store = Brindlex(path)
    store.add_batch(["a", "b", "c"], ["shared alpha", "shared beta", "shared gamma"])
    yield store
    del store  # before the directory goes


def ids(hits):
    return sorted(h[0] for h in hits)


def test_with_block_returns_the_transaction_and_closes_it(store):
    txn = store.begin_read()
    assert type(txn) is BrindlexReadTxn
    with txn as bound:
        assert bound is txn
        assert bound.count() == 3
    for query in (txn.count, lambda: txn.search("shared"), lambda: txn.search_bm25("shared"),
                  lambda: txn.search_query("shared"), lambda: txn.search("shared", filter="{")):
        with pytest.raises(ValueError) as info:
            query()
        assert str(info.value) == CLOSED
    assert txn.close() is None and txn.close() is None
    assert txn.__exit__(None, None, None) is False
    with pytest.raises(KeyError):
        with store.begin_read():
            raise KeyError("propagates")


def test_transaction_sees_its_pinned_view(store):
    txn = store.begin_read()
    store.add("d", "shared delta")
    store.delete("a")
    assert store.count() == 3 and ids(store.search("shared")) == ["b", "c", "d"]
    assert txn.count() == 3
    for search in (txn.search, txn.search_bm25, txn.search_query):
        assert ids(search("shared")) == ["a", "b", "c"]
    assert ids(txn.search("shared", filter="{}")) == ["a", "b", "c"]
    # The transaction scores its own view as the handle scored the same rows.
    later = store.begin_read()
    assert [h[1] for h in later.search("beta")] == [h[1] for h in store.search("beta")]


def test_vacuum_defers_while_a_transaction_is_open(store):
    store.delete("b")
    txn = store.begin_read()
    assert store.vacuum() is False
    txn.close()
    held = store.begin_read()
    del held  # dropping the object gives its count back, as close does
    gc.collect()
    assert store.vacuum() is True
    assert store.count() == 2 and ids(store.search("shared")) == ["a", "c"]
    with pytest.raises(ValueError, match=f"^{CLOSED}$"):
        txn.count()


def test_transaction_outlives_its_handle(store):
    txn = store.begin_read()
    del store
    gc.collect()
    assert txn.count() == 3 and ids(txn.search("shared")) == ["a", "b", "c"]
