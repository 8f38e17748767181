"""The release wheel (`make wheel`), as scripts/wheel-check tests it: that
script installs the wheel into a fresh venv, names it in QOR_RELEASE_WHEEL
and runs the whole suite there; this module then checks that the suite ran
against that very wheel and what auditwheel says of it. Elsewhere it skips."""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

from support import run_ok

ROOT = Path(__file__).resolve().parent.parent
WHEEL = os.environ.get("QOR_RELEASE_WHEEL")
PLATFORM = "manylinux_2_28_x86_64"
NEWEST_GLIBC = (2, 28)

pytestmark = pytest.mark.skipif(not WHEEL, reason="QOR_RELEASE_WHEEL names no wheel")


@pytest.fixture(scope="module")
def wheel():
    return Path(WHEEL)


def shared_objects(wheel):
    with zipfile.ZipFile(wheel) as z:
        return sorted(n for n in z.namelist() if n.endswith(".so"))


def test_the_suite_runs_against_the_installed_release_wheel(wheel):
    assert wheel.name.endswith(f"-{PLATFORM}.whl"), wheel.name
    site = Path(sysconfig.get_paths()["platlib"])
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    # One module for each init stub, and their library: qor_runtime is a
    # package whose __init__ is the module, qor_numpy one that imports its
    # extension, _core.
    stubs = {
        "modules/qor_spectral_core.cpp": "qor_spectral_core",
        "qor_runtime/__init__.cpp": "qor_runtime/__init__",
        "qor_numpy/_core.cpp": "qor_numpy/_core",
    }
    assert all((ROOT / "src" / stub).is_file() for stub in stubs)
    files = [f"{module}{suffix}" for module in stubs.values()]
    expected = sorted(files + ["qor_spectral_core.libs/libqor_core.so"])
    assert shared_objects(wheel) == expected
    with zipfile.ZipFile(wheel) as z:
        for name in expected:
            assert (site / name).read_bytes() == z.read(name), f"{name} is not the wheel's"
    import qor_spectral_core

    assert Path(qor_spectral_core.__file__).parent == site


def test_auditwheel_finds_the_wheel_within_its_tag(wheel):
    shown = " ".join(run_ok(sys.executable, "-m", "auditwheel", "show", wheel).split())
    assert f"{wheel.name} is consistent with" in shown, shown
    policy = re.search(r'platform tag: "manylinux_(\d+)_(\d+)_x86_64"', shown)
    assert policy, shown
    assert tuple(map(int, policy.groups())) <= NEWEST_GLIBC, shown
    assert "libstdc++" not in shown and "libc++" not in shown and "libgcc_s" not in shown


def test_every_imported_c_library_symbol_has_a_version_of_2_28_or_older(wheel, tmp_path):
    # auditwheel judges by symbol versions: an import with none (a function
    # that the 2.28 headers declare but its C library lacks) would pass it
    # and fail to load there.
    objdump = shutil.which("objdump")
    assert objdump, "objdump (binutils) is needed"
    with zipfile.ZipFile(wheel) as z:
        z.extractall(tmp_path)
    # The library's C entry points, as src/modules/init.hpp declares them.
    declared = (ROOT / "src" / "modules" / "init.hpp").read_text(encoding="utf-8")
    library_exports = set(re.findall(r"^QOR_MODULE_INIT (\w+)\(", declared, re.MULTILINE))
    assert len(library_exports) == 3, library_exports
    for name in shared_objects(wheel):
        table = run_ok(objdump, "-T", tmp_path / name)
        for line in table.splitlines():
            if "*UND*" not in line:
                continue
            symbol = line.split()[-1]
            version = re.search(r"\(GLIBC_(\d+)\.(\d+)(?:\.\d+)?\)", line)
            if symbol.startswith(("Py", "_Py")) or symbol in library_exports:
                continue  # the interpreter's (from the loading process), or the library's
            if line.split()[1] == "w" and not version:
                continue  # weak: may stay undefined
            assert version, f"{name}: {line.strip()}"
            assert tuple(map(int, version.groups())) <= NEWEST_GLIBC, f"{name}: {line.strip()}"


def source_date():
    """The time `make wheel` stamps into the archive: SOURCE_DATE_EPOCH if the
    build was given one, else the time of the checkout's commit."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    if shutil.which("git") is None:
        pytest.skip("git is not installed")
    done = subprocess.run(
        ["git", "log", "-1", "--format=%ct"], cwd=ROOT, capture_output=True, text=True
    )
    if done.returncode != 0:
        pytest.skip("not a git checkout")
    return int(done.stdout)


def test_every_archive_entry_carries_the_commit_time(wheel):
    # What makes two builds of one commit the same bytes, besides the
    # compiler's output: no entry keeps the time it was written at.
    import datetime

    stamp = datetime.datetime.fromtimestamp(source_date(), tz=datetime.UTC).timetuple()[:6]
    stamp = stamp[:5] + (stamp[5] - stamp[5] % 2,)  # a zip's times are to two seconds
    with zipfile.ZipFile(wheel) as z:
        entries = z.infolist()
    assert entries
    assert {e.filename: e.date_time for e in entries} == {e.filename: stamp for e in entries}
