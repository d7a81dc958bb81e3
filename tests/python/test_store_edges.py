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


@pytest.fixture
def path(tmp_path):
    # A store allocates over 100 MB of data files up front: gone after each test.
    yield str(tmp_path / "store")
    gc.collect()
    shutil.rmtree(tmp_path, ignore_errors=True)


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
