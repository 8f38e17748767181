"""The facts the scripts take from pyproject.toml: the requirements of every
dependency group and extra as `scripts/qor requirements` prints them (what
scripts/wheel-check installs into its fresh venv), the venv's path, and one
lower bound for NumPy wherever it is required."""

import re
import shutil
import subprocess
import sys
import sysconfig
import tomllib
from pathlib import Path

import pytest

from support import run_ok

ROOT = Path(__file__).resolve().parent.parent
QOR = ROOT / "scripts" / "qor"

with open(ROOT / "pyproject.toml", "rb") as f:
    PYPROJECT = tomllib.load(f)
GROUPS = PYPROJECT["dependency-groups"]
EXTRAS = PYPROJECT["project"]["optional-dependencies"]

needs_bash = pytest.mark.skipif(
    shutil.which("bash") is None or not QOR.is_file(), reason="needs bash and scripts/qor"
)


def qor(*args):
    # This interpreter, so that the answer is about the venv it runs in.
    return run_ok("bash", QOR, *args, env={"PATH": "/usr/bin:/bin", "PYTHON": sys.executable}, timeout=120)


def every_requirement():
    yield "build-system", PYPROJECT["build-system"]["requires"]
    for name, reqs in EXTRAS.items():
        yield f"extra {name}", reqs
    for name, reqs in GROUPS.items():
        yield f"group {name}", [r for r in reqs if isinstance(r, str)]


def test_numpy_has_one_lower_bound_everywhere():
    found = {
        where: req
        for where, reqs in every_requirement()
        for req in reqs
        if re.match(r"numpy\s*(?:[<>=!~\[;]|$)", req)  # not numpy-quaternion
    }
    assert found, "no NumPy requirement found"
    assert set(found.values()) == {"numpy>=2.1"}, found


def test_dask_has_one_tested_range_everywhere():
    # qor_numpy hooks into dask's Array: the extra that users install and the
    # group the tests run with must name the same releases.
    found = {
        where: req for where, reqs in every_requirement() for req in reqs if re.match(r"dask\s*\[", req)
    }
    assert set(found) == {"extra dask", "group test"}, found
    assert set(found.values()) == {"dask[array,distributed]>=2024.1,<=2026.11.0"}, found


def test_developer_tools_are_dependency_groups_not_extras():
    assert {"test", "lint", "bench", "typing"} <= set(GROUPS)
    assert not {"test", "lint", "bench", "typing"} & set(EXTRAS)


@needs_bash
@pytest.mark.parametrize("names", [["test"], ["lint", "bench"], ["numpy", "typing"]])
def test_requirements_verb_prints_the_groups_and_extras(names):
    want = [req for name in names for req in GROUPS.get(name) or EXTRAS[name]]
    assert qor("requirements", *names).splitlines() == want


@needs_bash
def test_requirements_verb_refuses_an_unknown_group():
    done = subprocess.run(
        ["bash", str(QOR), "requirements", "no-such-group"],
        capture_output=True,
        text=True,
        env={"PATH": "/usr/bin:/bin", "PYTHON": sys.executable},
        timeout=120,
        stdin=subprocess.DEVNULL,
    )
    assert done.returncode != 0
    assert "no dependency group or extra 'no-such-group'" in done.stderr


@needs_bash
def test_venv_path_is_the_checkouts_venv_for_the_interpreter():
    # A free-threaded interpreter's venv is apart from the one with the lock.
    version = "%d.%d" % sys.version_info[:2] + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")
    assert qor("venv-path").strip() == str(ROOT / f".venv-{version}")
