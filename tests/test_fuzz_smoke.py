"""A short run of the conversion fuzzer (fuzz/fuzz_convert.py) on every test run.

The random-input mode needs nothing but the module and runs a fixed number of
inputs from fixed seeds; the coverage-guided mode runs for a bounded number
of inputs when atheris is installed. Either fails on a crash, a sanitizer
report or any difference between the module and the model.
"""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
FUZZER = ROOT / "fuzz" / "fuzz_convert.py"


def run_fuzzer(q, args, cwd):
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(q.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, (module_dir, env.get("PYTHONPATH"))))
    env["QOR_FUZZ_QUIET"] = "1"
    return subprocess.run(
        [sys.executable, str(FUZZER), *args],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_inputs_find_no_difference(q, tmp_path, seed):
    done = run_fuzzer(q, ["--random", "3000", "--seed", str(seed)], tmp_path)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
    assert f"3000 random inputs (seed {seed}), no difference" in done.stdout


def test_coverage_guided_run_finds_nothing(q, tmp_path):
    pytest.importorskip("atheris")
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    # Fixed seed and run count: the same search on every run.
    done = run_fuzzer(q, ["-seed=1", "-runs=20000", "-max_len=512", str(corpus)], tmp_path)
    report = done.stdout[-2000:] + done.stderr[-4000:]
    assert done.returncode == 0, report
    assert "Done 20000 runs" in done.stderr, report
    assert not list(tmp_path.glob("crash-*")), report
