"""The type stubs: installed with the module, found there by type checkers,
true to the module at run time, and precise enough that the typed program
tests/typing_example.py checks under mypy --strict (and pyright's strict
mode, where basedpyright is installed)."""

import ast
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import types
import typing
from pathlib import Path

import pytest

import qor_spectral_core as q
from support import import_qor_numpy

HERE = Path(__file__).resolve().parent
EXAMPLE = HERE / "typing_example.py"
SOURCE_STUB = HERE.parent / "stubs" / "qor_spectral_core-stubs" / "__init__.pyi"
INSTALLED_STUB = Path(q.__file__).resolve().parent / "qor_spectral_core-stubs" / "__init__.pyi"

needs_mypy = pytest.mark.skipif(
    importlib.util.find_spec("mypy") is None, reason="mypy is not installed (the test extra has it)"
)


def run(*args, cwd):
    return subprocess.run(
        [*args], cwd=cwd, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL
    )


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    # One cache for the runs of this module, outside the repository.
    return tmp_path_factory.mktemp("mypy-cache")


def mypy(*args, cwd, cache):
    return run(
        sys.executable,
        "-m",
        "mypy",
        "--cache-dir",
        str(cache),
        "--python-executable",
        sys.executable,
        *args,
        cwd=cwd,
    )


def test_stubs_are_installed_beside_the_module():
    assert INSTALLED_STUB.is_file(), f"no stubs at {INSTALLED_STUB}"
    if SOURCE_STUB.is_file():  # from a source tree: the install is not stale
        assert INSTALLED_STUB.read_bytes() == SOURCE_STUB.read_bytes()


def stub_functions():
    tree = ast.parse(INSTALLED_STUB.read_text(encoding="utf-8"))
    return [node for node in tree.body if isinstance(node, ast.FunctionDef)]


def test_stubs_name_every_function_in_order_with_its_docstring():
    functions = stub_functions()
    assert [f.name for f in functions] == q.__all__
    for f in functions:
        assert ast.get_docstring(f, clean=False) == getattr(q, f.name).__doc__, f.name
    tree = ast.parse(INSTALLED_STUB.read_text(encoding="utf-8"))
    (declared_all,) = [
        ast.literal_eval(node.value)
        for node in tree.body
        if isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["__all__"]
    ]
    assert declared_all == q.__all__


@needs_mypy
def test_stubtest_finds_the_stubs_true_to_the_module(tmp_path):
    # Names, parameters (names, kinds, defaults) and __all__ against the module itself.
    done = run(
        sys.executable, "-m", "mypy.stubtest", "qor_spectral_core", "--concise", cwd=tmp_path
    )
    assert done.returncode == 0, done.stdout + done.stderr


# qor_runtime: FaultException, typed as the BaseException it is.
RUNTIME_SOURCE_STUB = HERE.parent / "stubs" / "qor_runtime-stubs" / "__init__.pyi"


def test_runtime_stubs_are_installed_and_declare_the_class():
    import qor_runtime

    # The module is the __init__ of the package qor_runtime/, beside which the stubs live.
    site = Path(qor_runtime.__file__).resolve().parent.parent
    installed = site / "qor_runtime-stubs" / "__init__.pyi"
    assert installed.is_file(), f"no stubs at {installed}"
    assert installed.read_bytes() == RUNTIME_SOURCE_STUB.read_bytes()
    tree = ast.parse(installed.read_text(encoding="utf-8"))
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    assert sorted(classes) == ["FaultException", "WorkerCount"]
    cls = classes["FaultException"]
    assert [ast.unparse(base) for base in cls.bases] == ["BaseException"]
    assert ast.get_docstring(cls) == qor_runtime.FaultException.__doc__
    assert stub_all(installed) == qor_runtime.__all__


@needs_mypy
def test_stubtest_finds_the_runtime_stubs_true_to_the_module(tmp_path):
    # `python -m qor_runtime`'s script is no API to type.
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("qor_runtime.__main__\n")
    done = run(sys.executable, "-m", "mypy.stubtest", "qor_runtime", "--concise",
               "--allowlist", str(allowlist), cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


@needs_mypy
def test_mypy_strict_accepts_the_example_with_the_installed_stubs(tmp_path, mypy_cache):
    pytest.importorskip("numpy")
    done = mypy("--strict", str(EXAMPLE), cwd=tmp_path, cache=mypy_cache)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("Success: no issues found in 1 source file")

    # The stubs come from site-packages and nowhere else: without it the very
    # same check cannot find the module.
    done = mypy("--strict", "--no-site-packages", str(EXAMPLE), cwd=tmp_path, cache=mypy_cache)
    assert done.returncode == 1
    assert 'module named "qor_spectral_core"  [import-not-found]' in done.stdout


def which_pyright():
    for name in ("basedpyright", "pyright"):
        beside = Path(sys.executable).parent / name
        if beside.is_file():
            return str(beside)
    return shutil.which("basedpyright")


@pytest.mark.skipif(which_pyright() is None, reason="basedpyright is not installed (typing extra)")
def test_pyright_strict_accepts_the_example_with_the_installed_stubs(tmp_path):
    pytest.importorskip("numpy")
    shutil.copy(EXAMPLE, tmp_path / EXAMPLE.name)
    config = {
        "typeCheckingMode": "strict",
        "reportUnnecessaryTypeIgnoreComment": "error",
        "pythonVersion": f"{sys.version_info.major}.{sys.version_info.minor}",
    }
    (tmp_path / "pyrightconfig.json").write_text(json.dumps(config), encoding="utf-8")
    done = run(which_pyright(), "--pythonpath", sys.executable, EXAMPLE.name, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "0 errors" in done.stdout


# --- the example at run time ----------------------------------------------------


@pytest.fixture(scope="module")
def example():
    pytest.importorskip("numpy")
    found = importlib.util.spec_from_file_location("typing_example", EXAMPLE)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def declared_returns():
    """Each function's return annotation in the stubs, as a runtime type form."""
    return {f.name: eval(ast.unparse(f.returns), {}) for f in stub_functions()}


def conforms(value, form):
    """Whether value is of the type form (float, list[...], tuple[...]),
    checked all the way down: an int where a float is declared does not do."""
    origin, args = typing.get_origin(form), typing.get_args(form)
    if origin is None:
        return type(value) is form
    if origin is list:
        return type(value) is list and all(conforms(v, args[0]) for v in value)
    if origin is tuple:
        return (
            type(value) is tuple
            and len(value) == len(args)
            and all(conforms(v, a) for v, a in zip(value, args))
        )
    raise AssertionError(f"no check for {form}")


def test_accepted_calls_run_and_return_the_declared_types(example, monkeypatch):
    calls = []

    class Recorder:
        def __getattr__(self, name):
            function = getattr(q, name)

            def call(*args, **kwargs):
                result = function(*args, **kwargs)
                calls.append((name, result))
                return result

            return call

    monkeypatch.setattr(example, "q", Recorder())
    example.accepted()
    assert {name for name, _ in calls} == set(q.__all__)
    returns = declared_returns()
    for name, result in calls:
        assert conforms(result, returns[name]), (name, result, returns[name])
        assert result, name  # each call returns something to check, not []


def test_a_failure_is_caught_by_its_typed_class(example):
    assert example.caught() == "index out of bounds: the len is 1 but the index is 1"


def test_refused_calls_fail_at_run_time(example):
    assert len(example.REFUSED) >= 10
    for call in example.REFUSED:
        with pytest.raises(TypeError):
            call()


# --- qor_numpy ------------------------------------------------------------------

NUMPY_EXAMPLE = HERE / "typing_example_numpy.py"
NUMPY_SOURCE_STUB = HERE.parent / "stubs" / "qor_numpy-stubs" / "__init__.pyi"


@pytest.fixture(scope="module")
def qn():
    return import_qor_numpy()


def stub_all(path):
    tree = ast.parse(path.read_text(encoding="utf-8"))
    (names,) = [
        ast.literal_eval(node.value)
        for node in tree.body
        if isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["__all__"]
    ]
    return names


def numpy_installed_stub(qn):
    """Where the build puts the stub-only package: beside the module in
    site-packages (the module may be a file there or a package folder)."""
    where = Path(qn.__file__).resolve().parent
    if Path(qn.__file__).name.startswith("__init__."):
        where = where.parent
    return where / "qor_numpy-stubs" / "__init__.pyi"


@pytest.fixture
def numpy_stub_env(qn, tmp_path):
    """Environment for a checker run: the installed stubs when the build put
    them in site-packages, else the source tree's, laid out as a package on
    MYPYPATH (a -stubs folder is only recognised in site-packages)."""
    env = dict(os.environ)
    if not numpy_installed_stub(qn).is_file():
        package = tmp_path / "stub-path" / "qor_numpy"
        package.mkdir(parents=True)
        shutil.copy(NUMPY_SOURCE_STUB, package / "__init__.pyi")
        env["MYPYPATH"] = str(package.parent)
    return env


def test_numpy_stubs_are_installed_beside_the_module(qn):
    installed = numpy_installed_stub(qn)
    assert installed.is_file(), f"no {installed}"
    assert installed.read_bytes() == NUMPY_SOURCE_STUB.read_bytes()


def test_numpy_stubs_declare_the_module_public_names(qn):
    tree = ast.parse(NUMPY_SOURCE_STUB.read_text(encoding="utf-8"))
    declared = set()
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            declared.add(node.target.id)
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            declared.add(node.name)
    declared_all = stub_all(NUMPY_SOURCE_STUB)
    # Submodules the package may import for itself are not its API.
    public = {
        n
        for n in dir(qn)
        if not n.startswith("_") and not isinstance(getattr(qn, n), types.ModuleType)
    }
    assert declared_all == list(qn.__all__)
    assert public == set(declared_all) == declared - {"__version__", "__all__"}
    assert isinstance(qn.__version__, str)


def _run_with_env(args, cwd, env):
    return subprocess.run(
        args,
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=300,
        stdin=subprocess.DEVNULL,
        env=env,
    )


@needs_mypy
def test_numpy_stubtest_finds_the_stubs_true_to_the_module(qn, numpy_stub_env, tmp_path):
    done = _run_with_env(
        [sys.executable, "-m", "mypy.stubtest", "qor_numpy", "--concise"], tmp_path, numpy_stub_env
    )
    assert done.returncode == 0, done.stdout + done.stderr


@needs_mypy
def test_mypy_strict_accepts_the_numpy_example(qn, numpy_stub_env, tmp_path, mypy_cache):
    args = [sys.executable, "-m", "mypy", "--cache-dir", str(mypy_cache)]
    args += ["--python-executable", sys.executable, "--strict", str(NUMPY_EXAMPLE)]
    done = _run_with_env(args, tmp_path, numpy_stub_env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("Success: no issues found in 1 source file")


@pytest.fixture(scope="module")
def numpy_example(qn):
    found = importlib.util.spec_from_file_location("typing_example_numpy", NUMPY_EXAMPLE)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def conforms_numpy(value, form):
    """Whether value is of the type form of the example's assert_type calls:
    float64 arrays, NumPy float64 scalars, tuples, str, unions."""
    import numpy as np
    import numpy.typing as npt

    origin, args = typing.get_origin(form), typing.get_args(form)
    if origin is npt.NDArray:  # NDArray[T]: an ndarray of that scalar type
        return type(value) is np.ndarray and value.dtype.type is args[0]
    if origin is tuple:
        return (
            type(value) is tuple
            and len(value) == len(args)
            and all(conforms_numpy(v, a) for v, a in zip(value, args))
        )
    if origin in (types.UnionType, typing.Union):
        return any(conforms_numpy(value, a) for a in args)
    if form is None:
        return value is None
    return origin is None and type(value) is form


def test_numpy_example_results_are_of_the_asserted_types(numpy_example, qn, monkeypatch):
    seen = []

    def checked(value, form):
        seen.append(form)
        assert conforms_numpy(value, form), (value, form)
        return value

    called = set()

    class Recorder:
        def __getattr__(self, name):
            called.add(name)
            return getattr(qn, name)

    monkeypatch.setattr(numpy_example, "assert_type", checked)
    monkeypatch.setattr(numpy_example, "qn", Recorder())
    numpy_example.accepted()
    # Every assert_type of the example ran.
    calls = [
        node
        for node in ast.walk(ast.parse(NUMPY_EXAMPLE.read_text(encoding="utf-8")))
        if isinstance(node, ast.Call) and getattr(node.func, "id", None) == "assert_type"
    ]
    assert len(seen) == len(calls) >= 15
    assert {name for name in called if not name.startswith("_")} == set(stub_all(NUMPY_SOURCE_STUB))


def test_numpy_refused_calls_fail_at_run_time(numpy_example):
    assert len(numpy_example.REFUSED) >= 7
    for call in numpy_example.REFUSED:
        with pytest.raises(TypeError):
            call()
