"""The modules without the interpreter lock: a free-threaded build's imports
leave it off, input lists changed by other threads during a call, qor_numpy's
ufuncs made and called from many threads at once.

Each scenario runs in a fresh interpreter; on a free-threaded build with
PYTHON_GIL=0, so the lock stays off whatever else gets imported, and under
the lock elsewhere, where the same program must pass too.
"""

import json
import sysconfig
import textwrap
from pathlib import Path

import pytest

pytestmark = pytest.mark.concurrency

TESTS = Path(__file__).resolve().parent
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
# The lock off for the child where the build can.
NO_GIL = {"PYTHON_GIL": "0"} if FREE_THREADED else {}


def last_json(done):
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout[-2000:]}\n{done.stderr[-4000:]}"
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    assert lines, done.stdout[-2000:]
    return json.loads(lines[-1])


@pytest.mark.skipif(not FREE_THREADED, reason="the interpreter lock cannot be off on this build")
def test_importing_the_modules_leaves_the_lock_off(run_python):
    # No PYTHON_GIL: the lock is off until a module that needs it is imported,
    # and every warning is an error (the one a module re-enabling it gives).
    pytest.importorskip("numpy")
    code = (
        "import sys, warnings\n"
        "warnings.simplefilter('error')\n"
        "import qor_spectral_core, qor_runtime, qor_numpy\n"
        "print(sys._is_gil_enabled())\n"
    )
    done = run_python(code, PYTHON_GIL=None)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout.strip().splitlines()[-1] == "False"
    assert "RuntimeWarning" not in done.stderr


def test_input_lists_changed_by_other_threads_during_calls(run_python):
    # tests/list_mutation_race.py: two threads replace rows of the list that
    # four threads are reading. A crash, a result from no row the list held
    # or another error fails it; short rows give the bounds FaultException.
    code = (
        "import sys\n"
        f"sys.argv = ['list_mutation_race', '--calls', '60']\n"
        f"exec(compile(open({str(TESTS / 'list_mutation_race.py')!r}).read(), 'list_mutation_race.py', 'exec'))\n"
    )
    done = run_python(code, **NO_GIL)
    seen = last_json(done)
    assert seen["problems"] == []
    assert seen["gil"] is not FREE_THREADED
    assert seen["calls"] == 4 * 60
    # Every outcome happened: rows of 7 are a third of the replacements in
    # one list, and the other list has none.
    assert seen["checked"] > 0 and seen["products"] > 0 and seen["faults"] > 0


NUMPY_THREADS = textwrap.dedent(
    """
    import json, sys, threading
    import numpy as np
    import qor_numpy as qn

    THREADS = 8
    rng = np.random.default_rng(7)
    # Small batches: each call runs inline, on its own thread.
    a8, b8 = rng.standard_normal((2, 16, 8))
    a16, b16 = rng.standard_normal((2, 16, 16))
    sig = np.array([1, -1, 0, 1], dtype=np.int8)
    x, y = rng.standard_normal((2, 32))

    def signatures(k):
        # Three algebras, so that threads share some ufunc caches and not others.
        return ((1, 1, 1), (1, 1, 1, 0), (1, 1, 1, 1, -1))[k % 3]

    def compute(k):
        alg = qn.Algebra(signatures(k))
        vec, even = alg.blades(grades=[1]), alg.even()
        va = np.resize(a16, (16, len(vec)))
        ea = np.resize(b16, (16, len(even)))
        geo = alg.geometric(even, vec)
        outer = alg.outer(vec, vec)
        sandwich = alg.sandwich(even, vec)
        results = {
            "octonion_mul": qn.octonion_mul(a8, b8),
            "octonion_norm": qn.octonion_norm(a8),
            "geometric_product": qn.geometric_product(a16, b16, sig),
            "spectral_flow_step": np.stack(qn.spectral_flow_step(x, y)),
            "geometric": geo(ea, va),
            "outer": outer(va, va),
            "sandwich": sandwich(ea, va),
        }
        ufuncs = (geo, outer, sandwich)
        return {name: v.tobytes().hex() for name, v in results.items()}, ufuncs

    # The serial run first: its bits are the ones every thread must give. Its
    # algebras are other objects of the same signatures, so the threads' ufuncs
    # come from the caches it filled; then fresh kinds, made by threads at once.
    serial = [compute(k)[0] for k in range(3)]
    barrier = threading.Barrier(THREADS)
    results = [None] * THREADS
    made = [None] * THREADS
    errors = []

    def worker(k):
        try:
            barrier.wait()
            for round in range(40):
                got, ufuncs = compute(k)
                if got != serial[k % 3]:
                    errors.append(f"thread {k} round {round}: other bits")
                    return
            # One ufunc per algebra, blade sets and operation, even when every
            # thread asks for a new one at once.
            barrier.wait()
            alg = qn.Algebra((1,) * 6)
            made[k] = alg.left_contraction(alg.blades(grades=[2]), alg.blades(grades=[3]))
        except BaseException as e:
            errors.append(f"thread {k}: {type(e).__name__}: {e}")
            barrier.abort()

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    same = len({id(u) for u in made if u is not None}) == 1 and None not in made
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    print(json.dumps({"errors": errors, "one_ufunc": same, "gil": gil}))
    """
)


def test_qor_numpy_from_many_threads_gives_the_serial_bits(run_python):
    pytest.importorskip("numpy")
    seen = last_json(run_python(NUMPY_THREADS, **NO_GIL))
    assert seen["errors"] == []
    assert seen["one_ufunc"]
    assert seen["gil"] is not FREE_THREADED


FAULTS_FROM_THREADS = textwrap.dedent(
    """
    import json, sys, threading
    import qor_runtime
    import qor_spectral_core as q

    # Every thread's first call makes FaultException if none has yet: all
    # threads must raise the one class qor_runtime names. Batches of 64 use
    # the pool, so its submission from many threads at once is taken too.
    THREADS = 8
    barrier = threading.Barrier(THREADS)
    seen = []

    def worker(k):
        barrier.wait()
        good = [[float(k)] * 8] * 64
        bad = good[:40] + [[1.0] * 3] + good[41:]
        for _ in range(50):
            try:
                q.octonion_mul_n(bad, good)
                seen.append("no fault")
            except BaseException as e:
                seen.append(type(e) is qor_runtime.FaultException and "the len is 3 but the index is 3" in str(e))
            r = q.octonion_norm_n(good)
            seen.append(r == q.octonion_norm_n([good[0]]) * 64)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps({"all_good": all(s is True for s in seen), "n": len(seen)}))
    """
)


def test_fault_exceptions_raised_on_many_threads_at_once(run_python):
    seen = last_json(run_python(FAULTS_FROM_THREADS, **NO_GIL, QOR_NUM_THREADS="2"))
    assert seen == {"all_good": True, "n": 8 * 50 * 2}
