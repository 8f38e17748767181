"""Short runs of the conversion fuzzer (fuzz/fuzz_convert.py) and the qor_numpy fuzzer
(fuzz/fuzz_numpy.py) on every test run.

The random-input mode needs nothing but the module and runs a fixed number of
inputs from fixed seeds; the coverage-guided mode runs for a bounded number
of inputs when atheris is installed. Either fails on a crash, a sanitizer
report or any difference between the module and the model. The fuzzer's
oracle also runs on geometric products in algebras of up to 61 generators
under an address-space limit, random and by hand.
"""

import os
import resource
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
FUZZER = ROOT / "fuzz" / "fuzz_convert.py"


# ASan and TSan reserve terabytes of shadow memory: no address-space limit
# under them.
UNDER_SANITIZER = any(lib in os.environ.get("LD_PRELOAD", "") for lib in ("libasan", "libtsan"))
# Far more than a run needs, far less than one result of 2^28 coefficients
# or more: a product that allocated its result before its reads would fail
# here with MemoryError rather than take gigabytes.
ADDRESS_SPACE = 2 << 30


def limit_address_space():
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, hard))


def run_fuzzer(q, args, cwd, command=None, limited=False, quiet="1"):
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(q.__file__))
    env["PYTHONPATH"] = os.pathsep.join(
        filter(None, (module_dir, str(FUZZER.parent), env.get("PYTHONPATH")))
    )
    env["QOR_FUZZ_QUIET"] = quiet
    return subprocess.run(
        [sys.executable, *(command or [str(FUZZER)]), *args],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
        preexec_fn=limit_address_space if limited and not UNDER_SANITIZER else None,
    )


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_inputs_find_no_difference(q, tmp_path, seed):
    done = run_fuzzer(q, ["--random", "3000", "--seed", str(seed)], tmp_path)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
    assert f"3000 random inputs (seed {seed}), no difference" in done.stdout


@pytest.mark.parametrize("quiet", ["1", "0"])
def test_quiet_silences_every_failure_report(q, tmp_path, quiet):
    # The harness provokes a failure at start-up to learn the exception
    # class, and the random calls provoke more: with QOR_FUZZ_QUIET=1 none of
    # their reports reaches standard error, the first one (with its note on
    # backtraces) included; without it they all do.
    done = run_fuzzer(q, ["--random", "300", "--seed", "4"], tmp_path, quiet=quiet)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
    if quiet == "1":
        assert done.stderr == ""
    else:
        # octonion_mul([], []) is the start-up call: its report comes first.
        assert "the len is 0 but the index is 0" in done.stderr.split("\n\n")[0]
        assert done.stderr.count("the len is") > 1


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


# The oracle on calls in algebras far larger than their operands, from no
# generators to past the capacity limit, under the address-space limit: the
# module and the model must both fail the pair's read (or refuse the size)
# without the 2^n-coefficient result (which the model once built as a list).
LARGE_ALGEBRAS = """
import fuzz_convert as fz

def batch(vectors):
    return ("list", [("list", [("float", x) for x in v]) for v in vectors])

OPERANDS = [
    ([[1.0]] * 8, [[1.0]] * 8),  # b fails
    ([[0.0, -0.0]] * 3, [[]] * 3),  # a fails, b unread
    ([[2.5, 0.0]], [[1.0, -1.0, 3.0]]),  # b fails at a's first coefficient
    ([[0.0]] * 4 + [[1.0]] * 4, [[]] * 8),  # the lowest failing pair's message
    ([[0.0] * 16] * 2, [[]] * 2),  # all zeros: +0.0 up to 4 generators
]
checked = 0
for n in range(62):
    for a, b in OPERANDS:
        for entry in (1, -1, 0, 3):
            signature = ("list", [("int", entry)] * n)
            fz.check_call(("geometric_product_n", [batch(a), batch(b), signature], []))
            checked += 1
print(f"{checked} calls agree")
"""


def test_large_algebras_agree_without_their_results(q, tmp_path):
    done = run_fuzzer(q, [], tmp_path, ["-c", LARGE_ALGEBRAS], limited=True)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
    assert f"{62 * 5 * 4} calls agree" in done.stdout


def test_random_calls_of_one_function_in_large_algebras(q, tmp_path):
    # One in eight signatures drawn has 4 to 59 generators.
    args = ["--random", "3000", "--seed", "5", "--function", "geometric_product_n"]
    done = run_fuzzer(q, args, tmp_path, limited=True)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
    assert "3000 random inputs of geometric_product_n (seed 5), no difference" in done.stdout


# ---------------------------------------------------------------------------
# The qor_numpy fuzzer (fuzz/fuzz_numpy.py), its short profile: a fixed seed
# and a bounded number of examples per target, every target.

NUMPY_FUZZER = ROOT / "fuzz" / "fuzz_numpy.py"
NUMPY_TARGETS = [
    "octonion_mul",
    "octonion_norm",
    "norm_squared",
    "geometric_product",
    "add",
    "add_fold",
    "spectral_flow_step",
    "spectral_flow",
    "algebra",
]


@pytest.mark.parametrize("target", NUMPY_TARGETS)
def test_numpy_fuzzer_finds_no_difference(q, tmp_path, target):
    pytest.importorskip("numpy")
    pytest.importorskip("qor_numpy")
    pytest.importorskip("hypothesis")
    args = ["--examples", "150", "--seed", "1", "--function", target]
    done = run_fuzzer(q, args, tmp_path, [str(NUMPY_FUZZER)])
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-6000:]
    assert f"150 examples of {target} (seed 1), no difference" in done.stdout
