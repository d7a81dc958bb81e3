"""The Python package: pip installs the module (stripped) and its stub into a
fresh virtual environment, where a round trip runs from outside the source
tree; pip wheel makes one abi3 wheel; the stub names every class, method and
parameter of the module with its default; mypy --strict accepts a program
that uses all of it and the example examples/index_files.py, and refuses
misuse. A module left in the checkout root does not shadow the build's.

The packaging tests reuse the build tree of the module under test (setup.py's
BRINDLEX_BUILD_DIR), so they build nothing when it is up to date."""

import ast
import inspect
import os
import pathlib
import re
import subprocess
import sys

import pytest

import brindlex

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "python" / "brindlex.pyi"
SAMPLE = pathlib.Path(__file__).with_name("typed_sample.py")
EXAMPLE = ROOT / "examples" / "index_files.py"
MODULE_DIR = pathlib.Path(brindlex.__file__).resolve().parent
BUILD_DIR = MODULE_DIR.parent
LIMIT = 5 * 1024 * 1024


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result


def clean_env():
    """The environment without the build tree on the module path."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["BRINDLEX_BUILD_DIR"] = str(BUILD_DIR)
    return env


def build_env():
    """clean_env() without a sanitizer's runtime preloaded: the build tools
    that pip runs are not instrumented, and the thread sanitizer's runtime
    hangs cmake when its build ends."""
    return {k: v for k, v in clean_env().items() if k != "LD_PRELOAD"}


needs_build_tree = pytest.mark.skipif(not (BUILD_DIR / "CMakeCache.txt").exists(),
                                      reason="the module under test does not come from a CMake build tree")


def debug_sections(path):
    sections = run(["readelf", "-S", "--wide", str(path)]).stdout
    return re.findall(r"\.debug_\w+", sections)


@needs_build_tree
def test_pip_installs_into_a_fresh_venv_and_the_module_works_from_outside(tmp_path):
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)])
    python = venv / "bin" / "python"
    run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", str(ROOT)], env=build_env())

    site = pathlib.Path(run([str(python), "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                            env=clean_env()).stdout.strip())
    module = site / "brindlex.abi3.so"
    cache = (BUILD_DIR / "CMakeCache.txt").read_text()
    if not re.search(r"^BRINDLEX_(SANITIZE|TSAN|FUZZ):BOOL=ON$", cache, re.M):  # instrumented code is larger
        assert module.stat().st_size < LIMIT
    assert debug_sections(module) == []
    assert debug_sections(MODULE_DIR / "brindlex.abi3.so")  # the build tree keeps its debug information
    assert (site / "brindlex.pyi").read_text() == STUB.read_text()
    assert (site / "brindlex-stubs" / "__init__.pyi").read_text() == STUB.read_text()

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    located = run([str(python), "-c", "import brindlex; print(brindlex.__file__)"], cwd=elsewhere, env=clean_env())
    assert pathlib.Path(located.stdout.strip()) == module
    trip = run([str(python), str(SAMPLE)], cwd=elsewhere, env=clean_env())
    assert trip.stdout.strip().endswith("round trip ok")


@needs_build_tree
def test_pip_wheel_is_one_abi3_wheel(tmp_path):
    run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps", "-w",
         str(tmp_path), str(ROOT)], env=build_env())
    wheels = [p.name for p in tmp_path.glob("*.whl")]
    assert len(wheels) == 1 and re.fullmatch(r"brindlex-[\d.]+-cp38-abi3-linux_x86_64\.whl", wheels[0]), wheels


SHADOW_TEST = """\
import subprocess
import sys

import brindlex


def test_the_module_is_the_builds():
    child = subprocess.run([sys.executable, "-c", "import brindlex; print(brindlex.__file__)"],
                           capture_output=True, text=True, check=True)
    assert [brindlex.__file__, child.stdout.strip()] == [{module!r}] * 2
"""


def test_a_module_left_in_the_checkout_root_does_not_shadow_the_build(tmp_path):
    """A checkout whose root holds a stray module, as an editable install
    leaves one, with this suite's conftest: the tests, run as make test runs
    them, import the build's module, and so do their children."""
    tests = tmp_path / "tests" / "python"
    tests.mkdir(parents=True)
    (tests / "conftest.py").write_text(pathlib.Path(__file__).with_name("conftest.py").read_text())
    (tests / "test_shadow.py").write_text(SHADOW_TEST.format(module=brindlex.__file__))
    (tmp_path / "brindlex.py").write_text("")
    env = {**clean_env(), "PYTHONPATH": str(MODULE_DIR)}
    env.pop("PYTHONSAFEPATH", None)
    run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests/python"], cwd=tmp_path, env=env)


# --- the stub -------------------------------------------------------------------

NO_DEFAULT = object()


def stub_parameters(function):
    """(name, default) of a stub function's parameters, self left out; the
    module has only positional-or-keyword parameters, so the stub may use no
    other kind."""
    args = function.args
    assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg), function.name
    defaults = [NO_DEFAULT] * (len(args.args) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    pairs = [(a.arg, d) for a, d in zip(args.args, defaults)]
    return pairs[1:] if pairs and pairs[0][0] == "self" else pairs


def runtime_parameters(signature):
    pairs = []
    for parameter in signature.parameters.values():
        if parameter.kind is parameter.POSITIONAL_ONLY and parameter.name == "self":
            continue
        assert parameter.kind is parameter.POSITIONAL_OR_KEYWORD, parameter
        default = NO_DEFAULT if parameter.default is parameter.empty else parameter.default
        pairs.append((parameter.name, default))
    return pairs


def same(stub, runtime):
    # Defaults compare by type as well: 1.0 is not 1, False is not 0.
    return [(n, type(d), d) for n, d in stub] == [(n, type(d), d) for n, d in runtime]


def test_the_stub_matches_the_module():
    tree = ast.parse(STUB.read_text())
    stub_all = None
    functions, classes = {}, {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and node.targets[0].id == "__all__":
            stub_all = ast.literal_eval(node.value)
        elif isinstance(node, ast.Assign):
            # Aliases of the stub's own, not names of the module.
            assert node.targets[0].id.startswith("_") and not hasattr(brindlex, node.targets[0].id)
        elif isinstance(node, ast.FunctionDef):
            functions[node.name] = node
        elif isinstance(node, ast.ClassDef):
            classes[node.name] = ([b.id for b in node.bases],
                                  {f.name: f for f in node.body if isinstance(f, ast.FunctionDef)})
    # Classes of the stub's own (typed dicts, a base that holds what two
    # classes share) are private names that the module does not have.
    own = {n for n in classes if n.startswith("_")}
    assert not [n for n in own if hasattr(brindlex, n)]
    assert stub_all == brindlex.__all__
    assert set(functions) | set(classes) - own == set(brindlex.__all__)

    for name, function in functions.items():
        assert same(stub_parameters(function), runtime_parameters(inspect.signature(getattr(brindlex, name)))), name
    for name in set(classes) - own:
        bases, methods = classes[name]
        for base in [b for b in bases if b in own]:
            methods = {**classes[base][1], **methods}
        cls = getattr(brindlex, name)
        assert [b for b in bases if b not in own] == [b.__name__ for b in cls.__bases__ if b is not object], name
        defined = {n for n, v in vars(cls).items() if getattr(v, "__text_signature__", None) and n != "__new__"}
        expected = defined | ({"__init__"} if cls.__text_signature__ else set())
        assert set(methods) == expected, name
        for method_name, method in methods.items():
            target = cls if method_name == "__init__" else getattr(cls, method_name)
            assert same(stub_parameters(method), runtime_parameters(inspect.signature(target))), \
                (name, method_name)


MISUSE = """\
from brindlex import Brindlex
store = Brindlex("store")
store.search(5)
store.add("id-only")
store.search_bm25("x", limti=3)
store.count(1)
txn = store.begin_read()
txn.search_query("x", page="2")
hits: list[int] = store.search("x")
store.nope()
store.search_query("x", default_operator="xor")
class Mine(Brindlex): ...
"""


def test_mypy_strict_accepts_the_sample_and_the_example_and_refuses_misuse(tmp_path):
    misuse = tmp_path / "misuse.py"
    misuse.write_text(MISUSE)
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                             "--no-error-summary", str(SAMPLE), str(EXAMPLE), str(misuse)],
                            capture_output=True, text=True, timeout=300, cwd=tmp_path,
                            env={**os.environ, "MYPYPATH": str(MODULE_DIR)})
    errors = [line for line in result.stdout.splitlines() if ": error: " in line]
    assert not [e for e in errors if not e.startswith("misuse.py:")], result.stdout
    lines = {int(e.split(":")[1]) for e in errors if e.startswith("misuse.py:")}
    assert lines == set(range(3, 13)) - {7}, result.stdout + result.stderr
