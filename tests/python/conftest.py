import gc
import os
import pathlib
import shutil
import sys

import pytest

# The module under test is the build's, which PYTHONPATH names. A module that
# an editable install (`pip install -e .`) left in the checkout root would
# shadow it wherever Python puts the working directory first on the path:
# `python -m pytest` from the root, and each `python -c` child that a test
# starts there. The root leaves this process's path before any test imports
# the module, and PYTHONSAFEPATH (Python 3.11 on) keeps it off the children's.
CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
sys.path[:] = [p for p in sys.path if pathlib.Path(p or os.curdir).resolve() != CHECKOUT]
os.environ["PYTHONSAFEPATH"] = "1"


@pytest.fixture
def path(tmp_path):
    """A store directory that does not exist yet. A store allocates over 100 MB
    of data files up front: removed after each test."""
    yield str(tmp_path / "store")
    gc.collect()
    shutil.rmtree(tmp_path, ignore_errors=True)
