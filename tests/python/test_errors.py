"""The Python boundary: exception types, argument matching and conversion,
the mapping of engine errors, the call guard, and module initialisation.

The module itself has no store methods yet, so the conversions and the error
mapping are also checked through errors_probe.cc, a small extension module
over the same boundary code, compiled here at test time."""

import errno
import importlib.util
import os
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

import brindlex

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def probe(tmp_path_factory):
    out = tmp_path_factory.mktemp("probe") / "errors_probe.abi3.so"
    command = [
        os.environ.get("CXX", "c++"), "-std=c++20", "-O1", "-shared", "-fPIC", "-Wall", "-Werror",
        "-DPy_LIMITED_API=0x03080000", "-I" + sysconfig.get_paths()["include"], "-I" + str(REPO / "src"),
        str(REPO / "tests/python/errors_probe.cc"), str(REPO / "src/api/py_errors.cc"),
        str(REPO / "src/common/io_error.cc"), str(REPO / "src/index/pending_exception.cc"),
        *(str(REPO / "src" / f) for f in ("index/settings.cc", "common/unicode.cc", "common/unicode_tables.cc",
                                           "common/utf8.cc")),
        "-o", str(out),
    ] + os.environ.get("CXXFLAGS", "").split()
    subprocess.run(command, check=True)
    spec = importlib.util.spec_from_file_location("errors_probe", out)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def raised(call, *args):
    with pytest.raises(BaseException) as info:
        call(*args)
    return info.value


# --- exception types ---------------------------------------------------------

def test_exception_types_and_bases():
    assert brindlex.RecoveryRequiredError.__bases__ == (RuntimeError,)
    assert brindlex.TransientStateError.__bases__ == (OSError,)
    for t in (brindlex.RecoveryRequiredError, brindlex.TransientStateError):
        assert t.__module__ == "brindlex"
        assert t.__doc__
    assert "reopen" in brindlex.RecoveryRequiredError.__doc__
    assert "retry" in brindlex.TransientStateError.__doc__
    with pytest.raises(OSError):
        raise brindlex.TransientStateError("x")
    with pytest.raises(RuntimeError):
        raise brindlex.RecoveryRequiredError("x")


def test_pending_exception_types_and_message(probe):
    builtins = __import__("builtins")
    recovery, transient, _ = probe.exception_types()
    own = {"RecoveryRequiredError": recovery, "TransientStateError": transient}
    for name in probe.type_names():
        e = raised(probe.raise_type, name, b"text of " + name.encode())
        assert type(e) is own.get(name, getattr(builtins, name, None)), name
        assert e.args == ("text of " + name,)
        if isinstance(e, OSError):
            assert (e.errno, e.strerror, e.filename) == (None, None, None)
    # Stray bytes in an engine text do not stop the raise.
    assert str(raised(probe.raise_type, "OSError", b"bad \xff name")) == "bad \ufffd name"
    assert type(raised(probe.raise_recovery, "WAL sync failed: disk")) is recovery
    assert str(raised(probe.raise_transient, "raced during replay")) == "raced during replay"


def test_module_and_probe_types_share_names(probe):
    recovery, transient, panic = probe.exception_types()
    assert recovery.__qualname__ == "RecoveryRequiredError" and recovery.__module__ == "brindlex"
    assert transient.__qualname__ == "TransientStateError"
    assert panic.__bases__ == (BaseException,)


# --- mapping of engine errors ------------------------------------------------

KIND_MAP = {
    "NotFound": FileNotFoundError,
    "PermissionDenied": PermissionError,
    "ConnectionRefused": ConnectionRefusedError,
    "ConnectionReset": ConnectionResetError,
    "ConnectionAborted": ConnectionAbortedError,
    "BrokenPipe": BrokenPipeError,
    "AlreadyExists": FileExistsError,
    "WouldBlock": BlockingIOError,
    "TimedOut": TimeoutError,
    "Interrupted": InterruptedError,
}
OTHER_KINDS = ["NotConnected", "AddrInUse", "AddrNotAvailable", "InvalidInput", "InvalidData", "WriteZero",
               "Unsupported", "UnexpectedEof", "OutOfMemory", "Other"]


@pytest.mark.parametrize("kind", list(KIND_MAP) + OTHER_KINDS)
def test_io_error_forms(probe, kind):
    by_kind = raised(probe.raise_kind, kind, "msg " + kind, True)
    assert type(by_kind) is KIND_MAP.get(kind, OSError)
    assert by_kind.args == ("msg " + kind,) and by_kind.errno is None
    plain = raised(probe.raise_kind, kind, "msg " + kind, False)
    assert type(plain) is OSError and str(plain) == "msg " + kind


@pytest.mark.parametrize("code,mapped", [(errno.ENOENT, FileNotFoundError), (errno.EACCES, PermissionError),
                                         (errno.EEXIST, FileExistsError), (errno.EAGAIN, BlockingIOError),
                                         (errno.ENOSPC, OSError), (errno.EIO, OSError)])
def test_os_error_display_text(probe, code, mapped):
    want = f"{os.strerror(code)} (os error {code})"
    e = raised(probe.raise_errno, code, True)
    assert type(e) is mapped and e.args == (want,) and e.errno is None
    e = raised(probe.raise_errno, code, False)
    assert type(e) is OSError and str(e) == want


# --- the call guard ------------------------------------------------------------

def test_invariant_failure_becomes_panic_exception(probe):
    panic_type = probe.exception_types()[2]
    e = raised(probe.panic, "broken assumption")
    assert type(e) is panic_type and e.args == ("broken assumption",)
    assert not isinstance(e, Exception)
    generic = raised(probe.panic, None)
    assert type(generic) is panic_type and len(generic.args) == 1 and generic.args[0]
    # The interpreter goes on normally afterwards.
    assert probe.text("still fine") == b"still fine"


def test_failed_allocation_becomes_memory_error(probe):
    e = raised(probe.out_of_memory)
    assert type(e) is MemoryError and isinstance(e, Exception)
    assert probe.text("still fine") == b"still fine"


def test_released_lock_is_taken_back(probe):
    assert probe.released_call(lambda: sum(range(10))) == 45


# --- argument conversion -------------------------------------------------------

def prefixed(call, arg, name):
    e = raised(call, arg)
    assert type(e) is TypeError
    assert str(e).startswith(f"argument '{name}': ")
    assert type(e.__cause__) is TypeError and str(e) == f"argument '{name}': {e.__cause__}"
    return e


class Text(str):
    pass


def test_text_conversion(probe):
    assert probe.text("héllo") == "héllo".encode()
    assert probe.text(Text("sub")) == b"sub"
    for bad in (1, b"bytes", None, ["x"]):
        prefixed(probe.text, bad, "text")
    assert type(raised(probe.text, "\ud800")) is UnicodeEncodeError
    assert probe.optional_text(None) is None
    assert probe.optional_text("t") == b"t"
    prefixed(probe.optional_text, 5, "title")


class Bytes(bytes):
    pass


def test_bytes_conversion(probe):
    assert probe.data(Bytes(b"ab")) == b"ab"
    for bad in (bytearray(b"ab"), memoryview(b"ab"), "ab", None):
        prefixed(probe.data, bad, "data")


def fake_numpy_bool(**members):
    return type("bool_", (), {"__module__": "numpy", **members})()


def test_bool_conversion(probe):
    assert probe.flag(True) is True and probe.flag(False) is False
    for bad in (1, 0, None, "true", 1.0):
        prefixed(probe.flag, bad, "flag")
    assert probe.flag(fake_numpy_bool(__bool__=lambda self: True)) is True
    assert probe.flag(fake_numpy_bool(__bool__=lambda self: False)) is False
    e = prefixed(probe.flag, fake_numpy_bool(), "flag")
    assert str(e.__cause__) == "object of type 'bool_' does not define a '__bool__' conversion"
    prefixed(probe.flag, fake_numpy_bool(__bool__=lambda self: 1), "flag")

    def fails(self):
        raise ZeroDivisionError("from __bool__")
    assert type(raised(probe.flag, fake_numpy_bool(__bool__=fails))) is ZeroDivisionError
    # The same type outside numpy is no boolean.
    prefixed(probe.flag, type("bool_", (), {"__bool__": lambda self: True})(), "flag")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_u64_conversion(probe):
    assert probe.count(0) == 0 and probe.count(2**64 - 1) == 2**64 - 1
    assert probe.count(True) == 1 and probe.count(Index(7)) == 7
    for too_far in (-1, 2**64, Index(-5)):
        assert type(raised(probe.count, too_far)) is OverflowError
    for bad in (2.0, None, "3"):
        prefixed(probe.count, bad, "limit")


class Real:
    def __float__(self):
        return 2.5


def test_f64_conversion(probe):
    assert probe.real(3) == 3.0 and probe.real(0.25) == 0.25 and probe.real(Real()) == 2.5
    assert probe.real(float("inf")) == float("inf")
    for bad in ("1.0", None, [1.0]):
        prefixed(probe.real, bad, "boost")


def test_text_sequence_conversion(probe):
    assert probe.texts(["a", "b"]) == [b"a", b"b"]
    assert probe.texts(("x",)) == [b"x"]
    assert probe.texts([]) == []
    prefixed(probe.texts, "ab", "ids")
    prefixed(probe.texts, {"a"}, "ids")     # a set is no sequence
    prefixed(probe.texts, ["a", 1], "ids")
    prefixed(probe.texts, ["a", None], "ids")
    assert probe.texts_or_none(["a", None]) == [b"a", None]
    assert type(raised(probe.texts, ["ok", "\udc80"])) is UnicodeEncodeError

    class BadLength(list):
        def __len__(self):
            raise RuntimeError("length refused")
    assert probe.texts(BadLength(["a", "b"])) == [b"a", b"b"]

    class Failing(list):
        def __iter__(self):
            raise KeyError("iteration")
    assert type(raised(probe.texts, Failing(["a"]))) is KeyError


# --- the module and its functions ---------------------------------------------

def test_module_names():
    assert brindlex.__all__ == ["Brindlex", "BrindlexReadTxn", "RecoveryRequiredError", "TransientStateError",
                                "_downgrade_snapshot_to_legacy_v3", "scan_json_chunk", "scan_json_text",
                                "scan_json_texts"]
    public = sorted(n for n in dir(brindlex) if not n.startswith("__"))
    assert public == sorted(brindlex.__all__)
    assert brindlex.__doc__ == ""


def test_text_signatures():
    assert brindlex.scan_json_chunk.__text_signature__ == "(data, state=0)"
    assert brindlex.scan_json_text.__text_signature__ == "(text)"
    assert brindlex.scan_json_texts.__text_signature__ == "(texts)"
    for f in (brindlex.scan_json_chunk, brindlex.scan_json_text, brindlex.scan_json_texts):
        assert f.__module__ == "brindlex"


@pytest.mark.parametrize("call,message", [
    (lambda: brindlex.scan_json_chunk(), "scan_json_chunk() missing required argument 'data' (pos 1)"),
    (lambda: brindlex.scan_json_chunk(b"", 0, 1), "scan_json_chunk() takes at most 2 arguments (3 given)"),
    (lambda: brindlex.scan_json_chunk(b"", data=b""),
     "argument for scan_json_chunk() given by name ('data') and position (1)"),
    (lambda: brindlex.scan_json_chunk(b"", stat=1), "'stat' is an invalid keyword argument for scan_json_chunk()"),
    (lambda: brindlex.scan_json_text(), "scan_json_text() missing required argument 'text' (pos 1)"),
    (lambda: brindlex.scan_json_texts([], []), "scan_json_texts() takes at most 1 argument (2 given)"),
])
def test_unmatched_calls(call, message):
    e = raised(call)
    assert type(e) is TypeError and str(e) == message


def test_keywords_are_accepted():
    assert brindlex.scan_json_chunk(data=b"[1]", state=0) == (0, 1, 0, 0)
    assert brindlex.scan_json_text(text="{}") == (0, 1, 0)
    assert brindlex.scan_json_texts(texts=["[]"]) == (0, 1, 0)


def test_module_function_conversion_errors():
    e = prefixed(brindlex.scan_json_chunk, bytearray(b"[]"), "data")
    assert str(e) == "argument 'data': 'bytearray' object cannot be converted to 'bytes'"
    prefixed(brindlex.scan_json_chunk, "[]", "data")
    prefixed(lambda s: brindlex.scan_json_chunk(b"", s), 1.0, "state")
    prefixed(lambda s: brindlex.scan_json_chunk(b"", s), None, "state")
    prefixed(brindlex.scan_json_text, b"[]", "text")
    prefixed(brindlex.scan_json_text, None, "text")
    # The data is checked before the state.
    assert str(raised(brindlex.scan_json_chunk, 1, 9)).startswith("argument 'data': ")


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True)


def test_second_initialisation_raises_import_error():
    done = run_python("""
        import importlib, sys
        import brindlex
        import brindlex as again
        assert again is brindlex
        assert importlib.import_module("brindlex") is brindlex
        del sys.modules["brindlex"]
        try:
            import brindlex
        except ImportError as e:
            print("refused:", e)
        """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "refused: the brindlex module may be initialised only once per interpreter process"


def test_import_starts_no_thread():
    done = run_python("""
        import threading
        before = threading.active_count()
        import brindlex
        import os
        print(before, threading.active_count(), len(os.listdir("/proc/self/task")))
        """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["1", "1", "1"]


def test_second_interpreter_is_refused():
    done = run_python("""
        import brindlex
        import _xxsubinterpreters as interpreters
        second = interpreters.create()
        try:
            interpreters.run_string(second, "import brindlex")
        except interpreters.RunFailedError as e:
            print(e)
        """)
    if "No module named '_xxsubinterpreters'" in done.stderr:
        pytest.skip("this interpreter has no sub-interpreter module")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == (
        "<class 'ImportError'>: the brindlex module may be initialised only once per interpreter process")
