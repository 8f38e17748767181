"""The tools beside the module answer --help with their usage, before they
build, import or run anything, and refuse what they do not take."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

# (command, a line its usage holds)
TOOLS = {
    "wheel-check": (["bash", str(ROOT / "scripts" / "wheel-check")], "Usage: scripts/wheel-check"),
    "spectral-digest": (
        [sys.executable, str(ROOT / "scripts" / "spectral-digest.py")],
        "Usage: python -P scripts/spectral-digest.py [N]",
    ),
    "fuzz_convert": (
        [sys.executable, str(ROOT / "fuzz" / "fuzz_convert.py")],
        "python fuzz/fuzz_convert.py --random N [--seed S]",
    ),
}


def run(command, tmp_path, **env):
    # PATH without an interpreter or the module: a tool that went past its
    # help (to find a Python, build a wheel or import the module) fails.
    clean = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "PYTHONPATH": str(tmp_path), **env}
    return subprocess.run(
        command,
        cwd=tmp_path,
        env=clean,
        capture_output=True,
        text=True,
        stdin=subprocess.DEVNULL,
        timeout=60,
    )


@pytest.mark.parametrize("flag", ["--help", "-h"])
@pytest.mark.parametrize("tool", sorted(TOOLS))
def test_help_prints_usage_and_does_nothing_else(tool, flag, tmp_path):
    command, usage = TOOLS[tool]
    # -I: the interpreter ignores PYTHONPATH and user site-packages, so the
    # module cannot be found even where it is installed next to Python.
    if command[0] == sys.executable:
        command = [command[0], "-I", *command[1:]]
    done = run([*command, flag], tmp_path)
    assert done.returncode == 0, done.stderr
    assert usage in done.stdout
    assert done.stderr == ""
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "tool, args, complaint",
    [
        ("wheel-check", ["--bogus"], "unknown option '--bogus'"),
        ("wheel-check", ["a", "b"], "at most one argument"),
        ("spectral-digest", ["1", "2"], "at most one argument"),
    ],
)
def test_wrong_arguments_are_refused_before_any_work(tool, args, complaint, tmp_path):
    command, _ = TOOLS[tool]
    done = run([*command, *args], tmp_path)
    assert done.returncode != 0
    assert complaint in done.stderr
    assert list(tmp_path.iterdir()) == []


def test_digest_refuses_a_count_that_is_not_a_number(q, tmp_path):
    command, _ = TOOLS["spectral-digest"]
    module_dir = os.path.dirname(os.path.abspath(q.__file__))
    # This one imports the module: the session's environment (a sanitizer's
    # preloaded runtime included) and the module's folder.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, (module_dir, env.get("PYTHONPATH"))))
    done = subprocess.run(
        [*command, "many"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 1
    assert "N must be a whole number, not 'many'" in done.stderr
