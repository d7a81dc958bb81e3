import gc
import shutil

import pytest


@pytest.fixture
def path(tmp_path):
    """A store directory that does not exist yet. A store allocates over 100 MB
    of data files up front: removed after each test."""
    yield str(tmp_path / "store")
    gc.collect()
    shutil.rmtree(tmp_path, ignore_errors=True)
