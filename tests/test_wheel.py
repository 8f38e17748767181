"""The distributions. The sdist holds everything a build needs and no caches;
a wheel built from that sdist alone holds the module, its core library and
its stubs and nothing else, installs into a fresh venv with no build tools and works there;
auditwheel finds it conforming to a manylinux policy, and retagging it
changes no byte of the module.

Building needs the build tools that scripts/qor puts into its venv
(scikit-build-core, cmake, ninja) and a C++ compiler; where they are missing
(as in the venv of scripts/wheel-check, which tests an installed wheel) the
module is skipped."""

import importlib.util
import os
import re
import shutil
import sys
import sysconfig
import tarfile
import tomllib
import zipfile
from pathlib import Path

import pytest

from support import run_ok

ROOT = Path(__file__).resolve().parent.parent
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
TAG = f"cp{sys.version_info.major}{sys.version_info.minor}"
# The ABI tag: a free-threaded build's has a t (cp314t).
ABI = TAG + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")
MODULE = f"qor_spectral_core{SUFFIX}"
# qor_numpy is a package whose __init__ imports its extension, _core, and the
# Python over it: the algebra classes, their norms, roots, exp and log, the PGA
# and CGA models, their input checks, the dask hook.
NUMPY_MODULE = f"qor_numpy/_core{SUFFIX}"
NUMPY_PYTHON = {
    "qor_numpy/__init__.py",
    "qor_numpy/_algebra.py",
    "qor_numpy/_versors.py",
    "qor_numpy/_models.py",
    "qor_numpy/_inputs.py",
    "qor_numpy/_dask.py",
}
# qor_runtime is a package whose __init__ is the extension, so that
# `python -m qor_runtime` finds its __main__.
RUNTIME_MODULE = f"qor_runtime/__init__{SUFFIX}"
RUNTIME_PYTHON = {"qor_runtime/__main__.py"}
LIBRARY = "qor_spectral_core.libs/libqor_core.so"
with open(ROOT / "pyproject.toml", "rb") as f:
    VERSION = tomllib.load(f)["project"]["version"]

pytestmark = [
    pytest.mark.release_build,
    pytest.mark.skipif(
        any(importlib.util.find_spec(m) is None for m in ("scikit_build_core", "cmake", "ninja")),
        reason="the build tools (scikit-build-core, cmake, ninja) are not installed",
    ),
    pytest.mark.skipif(shutil.which("g++") is None, reason="no C++ compiler"),
]


def build(hook, out, cwd):
    # The build backend's own hooks, as a frontend calls them, in this
    # interpreter with the tools already installed: no download, no isolation.
    code = f"import sys; from scikit_build_core.build import {hook}; print({hook}(sys.argv[1]))"
    return out / run_ok(sys.executable, "-c", code, out, cwd=cwd).splitlines()[-1]


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    out = tmp_path_factory.mktemp("sdist")
    return build("build_sdist", out, ROOT)


@pytest.fixture(scope="module")
def wheel(sdist, tmp_path_factory):
    """A wheel built from the unpacked sdist, not from the repository."""
    unpacked = tmp_path_factory.mktemp("unpacked")
    with tarfile.open(sdist) as tar:
        tar.extractall(unpacked, filter="data")
    (source,) = unpacked.iterdir()
    return build("build_wheel", tmp_path_factory.mktemp("wheel"), source)


def sdist_names(sdist):
    with tarfile.open(sdist) as tar:
        top = f"{sdist.name.removesuffix('.tar.gz')}/"
        return {m.name.removeprefix(top) for m in tar.getmembers() if m.isfile()}


def source_files(directory, suffixes):
    return {
        p.relative_to(ROOT).as_posix()
        for p in (ROOT / directory).rglob("*")
        if p.is_file() and p.suffix in suffixes and "__pycache__" not in p.parts
    }


def test_sdist_holds_the_sources_and_no_caches(sdist):
    names = sdist_names(sdist)
    needed = {"pyproject.toml", "CMakeLists.txt", "README.md", "PKG-INFO"}
    needed |= source_files("src", {".cpp", ".hpp"})
    needed |= source_files("stubs", {".pyi"})
    needed |= source_files("tests", {".py", ".cpp", ".hpp"})
    needed |= source_files("examples", {".py"})
    needed |= source_files("docs", {".md"})
    assert needed <= names, sorted(needed - names)
    assert source_files("src", {".cpp"}) and source_files("stubs", {".pyi"})

    junk = re.compile(
        r"(^|/)(__pycache__|\.venv[^/]*|build|dist|\.\w+_cache|\.hypothesis)/|\.(pyc|so|o)$"
    )
    assert not sorted(n for n in names if junk.search(n))


def test_wheel_from_the_sdist_holds_the_module_its_library_and_its_stubs_only(wheel):
    assert wheel.name == f"qor_spectral_core-{VERSION}-{TAG}-{ABI}-linux_x86_64.whl"
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        payload = {n for n in names if ".dist-info/" not in n}
        stubs = {
            f"{m}-stubs/__init__.pyi" for m in ("qor_spectral_core", "qor_runtime", "qor_numpy")
        }
        python = RUNTIME_PYTHON | NUMPY_PYTHON
        assert payload == {MODULE, RUNTIME_MODULE, NUMPY_MODULE, LIBRARY, *python, *stubs}
        for name in python:
            assert z.read(name) == (ROOT / "src" / name).read_bytes(), name
        for stub in stubs:
            assert z.read(stub) == (ROOT / "stubs" / stub).read_bytes(), stub
        (info,) = [n for n in names if n.endswith(".dist-info/WHEEL")]
        wheel_info = z.read(info).decode()
    assert f"Tag: {TAG}-{ABI}-linux_x86_64" in wheel_info.splitlines()
    assert "Root-Is-Purelib: false" in wheel_info.splitlines()


CHECK_INSTALLED = """
import pathlib, sys, sysconfig
import qor_spectral_core as q
site = pathlib.Path(sysconfig.get_paths()["platlib"])
assert pathlib.Path(q.__file__).parent == site, q.__file__
assert (site / "qor_spectral_core-stubs" / "__init__.pyi").is_file()
assert (site / "qor_spectral_core.libs" / "libqor_core.so").is_file()
assert q.add_n([1.0, 2.5], [0.5, -0.0]) == [1.5, 2.5]
flow = q.spectral_flow_batch([(0.0, 1.0), (0.0, 0.0)], 1)
assert [[p.hex() for pair in t for p in pair] for t in flow] == [
    [(0.0).hex(), (1.0).hex(), (1.0).hex(), (1.0).hex()],
    [(0.0).hex(), (0.0).hex(), (1e-300).hex(), (691.7755278982137).hex()],
]
import qor_runtime
assert pathlib.Path(qor_runtime.__file__).parent == site / "qor_runtime", qor_runtime.__file__
import subprocess
report = subprocess.run([sys.executable, "-m", "qor_runtime"], capture_output=True, text=True,
                        check=True).stdout
assert report.startswith(f"qor_spectral_core {qor_runtime.__version__}\\n"), report
assert (site / "qor_runtime-stubs" / "__init__.pyi").is_file()
try:
    q.octonion_mul([1.0], [1.0] * 8)
except qor_runtime.FaultException as e:
    assert e.args == ("index out of bounds: the len is 1 but the index is 1",)
else:
    raise AssertionError("no FaultException")
print("ok", q.__file__)
"""


def test_wheel_installs_into_a_fresh_venv_and_runs_there(wheel, tmp_path):
    venv = tmp_path / "venv"
    run_ok(sys.executable, "-m", "venv", venv, cwd=tmp_path)
    python = venv / "bin" / "python"
    # No index, no source builds, and a compiler that would fail if called.
    env = dict(os.environ, CC="false", CXX="false", PIP_DISABLE_PIP_VERSION_CHECK="1")
    run_ok(
        python,
        "-m",
        "pip",
        "install",
        "--no-index",
        "--only-binary=:all:",
        wheel,
        cwd=tmp_path,
        env=env,
    )
    out = run_ok(python, "-P", "-c", CHECK_INSTALLED, cwd=tmp_path, env=dict(env, QOR_NUM_THREADS="2"))
    assert out.startswith("ok ")


@pytest.mark.skipif(importlib.util.find_spec("auditwheel") is None, reason="auditwheel is missing")
def test_auditwheel_finds_a_manylinux_policy_and_retags_without_change(wheel, tmp_path):
    shown = " ".join(run_ok(sys.executable, "-m", "auditwheel", "show", wheel, cwd=tmp_path).split())
    policy = re.search(
        r'consistent with the following platform tag: "manylinux_2_(\d+)_x86_64"', shown
    )
    assert policy, shown
    # The C++ runtime is inside the library: only the C library is needed.
    assert "libstdc++" not in shown and "libgcc_s" not in shown
    glibc = os.confstr("CS_GNU_LIBC_VERSION")  # "glibc 2.36"
    assert int(policy.group(1)) <= int(glibc.split(".")[1])

    if shutil.which("patchelf") is None and not (Path(sys.executable).parent / "patchelf").exists():
        pytest.skip("auditwheel repair needs patchelf")
    env = dict(os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}")
    run_ok(
        sys.executable,
        "-m",
        "auditwheel",
        "repair",
        "-w",
        tmp_path / "out",
        wheel,
        cwd=tmp_path,
        env=env,
    )
    (repaired,) = (tmp_path / "out").iterdir()
    assert repaired.name == wheel.name.replace(
        "linux_x86_64", f"manylinux_2_{policy.group(1)}_x86_64"
    )
    with zipfile.ZipFile(wheel) as before, zipfile.ZipFile(repaired) as after:
        # Nothing grafted (the library is found inside the wheel), nothing patched.
        for name in (MODULE, RUNTIME_MODULE, NUMPY_MODULE, LIBRARY):
            assert after.read(name) == before.read(name), name
        grafted = [n for n in after.namelist() if ".libs/" in n and not n.endswith("/")]
        assert grafted == [LIBRARY]
