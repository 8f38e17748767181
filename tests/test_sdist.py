"""The sdist holds the files git tracks, no more and no less: whatever a
local run leaves in the checkout (the demo's pictures, a fuzzer's crash file,
benchmark results, caches, venvs) stays out. The license travels in the
metadata of both distributions.

The comparisons need a git checkout and the build backend; they skip in an
unpacked sdist or where scikit-build-core is missing."""

import email.parser
import importlib.metadata
import importlib.util
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

from support import run_ok

ROOT = Path(__file__).resolve().parent.parent

needs_backend = pytest.mark.skipif(
    importlib.util.find_spec("scikit_build_core") is None,
    reason="the build backend (scikit-build-core) is not installed",
)


def git_toplevel():
    if shutil.which("git") is None:
        return None
    done = subprocess.run(
        ["git", "rev-parse", "--show-toplevel"],
        cwd=ROOT,
        capture_output=True,
        text=True,
        stdin=subprocess.DEVNULL,
    )
    return Path(done.stdout.strip()).resolve() if done.returncode == 0 else None


needs_checkout = pytest.mark.skipif(
    git_toplevel() != ROOT, reason="not a git checkout of this project"
)


def tracked():
    """`git ls-files` as it stands in the work tree: a tracked file deleted
    but not yet committed is gone from both."""
    out = subprocess.run(
        ["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, check=True
    ).stdout.decode()
    return {name for name in out.split("\0") if name and (ROOT / name).is_file()}


def build_sdist(source, out):
    code = "import sys; from scikit_build_core.build import build_sdist; print(build_sdist(sys.argv[1]))"
    return out / run_ok(sys.executable, "-c", code, out, cwd=source, timeout=300).splitlines()[-1]


def members(sdist):
    """The sdist's files, without its top folder; PKG-INFO is the one file it
    adds of its own."""
    with tarfile.open(sdist) as tar:
        top = f"{sdist.name.removesuffix('.tar.gz')}/"
        names = {m.name.removeprefix(top) for m in tar.getmembers() if not m.isdir()}
    assert "PKG-INFO" in names
    return names - {"PKG-INFO"}


def differences(packed, files):
    return {
        "packed but not tracked (commit it, delete it, or name it in .gitignore)": sorted(
            packed - files
        ),
        "tracked but not packed (a new top-level name goes into "
        "tool.scikit-build's sdist.exclude list in pyproject.toml)": sorted(files - packed),
    }


@needs_backend
@needs_checkout
def test_sdist_of_the_checkout_is_the_tracked_files(tmp_path):
    packed = members(build_sdist(ROOT, tmp_path))
    files = tracked()
    assert {"pyproject.toml", "LICENSE", "README.md"} <= files
    assert packed == files, differences(packed, files)


# What local runs leave behind, and where: the tour or a fuzzer run from the
# repository root, the demo's folder, the benchmark's results, build trees,
# venvs and caches.
STRAYS = [
    "phi.png",
    "crash-0a1b2c3d",
    "notes.txt",
    "out/phi.png",
    "bench/results.png",
    "bench/results.json",
    "build/cpython-312/CMakeCache.txt",
    "dist/qor_spectral_core-0.1.0.tar.gz",
    ".venv-3.12/pyvenv.cfg",
    "tests/__pycache__/conftest.cpython-312.pyc",
    ".pytest_cache/README.md",
    ".hypothesis/examples/x",
    "src/runtime/pool.o",
]


@needs_backend
@needs_checkout
def test_sdist_leaves_out_files_that_local_runs_leave_behind(tmp_path):
    files = tracked()
    assert not files & set(STRAYS)
    copy = tmp_path / "checkout"
    for name in files:
        (copy / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, copy / name)
    for name in STRAYS:
        (copy / name).parent.mkdir(parents=True, exist_ok=True)
        (copy / name).write_text("left behind\n")
    out = tmp_path / "dist"
    out.mkdir()
    packed = members(build_sdist(copy, out))
    assert packed == files, differences(packed, files)


def license_fields(metadata):
    return {
        "expression": metadata.get("License-Expression"),
        "files": metadata.get_all("License-File"),
        "legacy": metadata.get("License"),
        "classifiers": [c for c in metadata.get_all("Classifier") or [] if c.startswith("License ::")],
    }


EXPECTED_LICENSE = {"expression": "MIT", "files": ["LICENSE"], "legacy": None, "classifiers": []}


@needs_backend
def test_sdist_metadata_names_the_license_by_its_spdx_expression(tmp_path):
    sdist = build_sdist(ROOT, tmp_path)
    with tarfile.open(sdist) as tar:
        top = sdist.name.removesuffix(".tar.gz")
        info = tar.extractfile(f"{top}/PKG-INFO").read().decode()
        licence = tar.extractfile(f"{top}/LICENSE").read().decode()
    metadata = email.parser.Parser().parsestr(info)
    assert tuple(map(int, metadata["Metadata-Version"].split("."))) >= (2, 4)
    assert license_fields(metadata) == EXPECTED_LICENSE
    assert licence.startswith("MIT License\n")
    assert "Typing :: Typed" in metadata.get_all("Classifier")


def test_installed_distribution_carries_the_license():
    """The wheel that was installed (by `make test`, or the one under test in
    scripts/wheel-check) has the same fields and the file itself."""
    dist = importlib.metadata.distribution("qor_spectral_core")
    assert license_fields(dist.metadata) == EXPECTED_LICENSE
    (licence,) = [f for f in dist.files if f.name == "LICENSE"]
    assert licence.parent.name == "licenses" and licence.parent.parent.name.endswith(".dist-info")
    assert Path(licence.locate()).read_text().startswith("MIT License\n")
