"""qor_numpy under threads: the same bits for every pool size, callers on several Python
threads at once, the interpreter lock released while the kernels run, one pool shared
with qor_spectral_core, and qor_spectral_core alone never importing NumPy."""

import math
import threading
import textwrap

import pytest

pytestmark = pytest.mark.concurrency

np = pytest.importorskip("numpy")

from support import import_qor_numpy, native_build_lock  # noqa: E402

qn = import_qor_numpy()


def batches(seed=5, pairs=20_000):
    """Inputs large enough to be split over any pool, with the edge cases mixed in."""
    rng = np.random.default_rng(seed)
    special = np.array([0.0, -0.0, np.nan, np.inf, -np.inf, 5e-324, 1e308, -1e-300])

    def mixed(shape):
        v = rng.standard_normal(shape) * 10.0 ** rng.integers(-300, 300, shape)
        mask = rng.random(shape) < 0.2
        v[mask] = rng.choice(special, mask.sum())
        return v

    return {
        "a8": mixed((pairs, 8)),
        "b8": mixed((pairs, 8)),
        "a16": mixed((pairs // 4, 16)),
        "b16": mixed((pairs // 4, 16)),
        "sig": np.array([1, -1, 0, 3], dtype=np.int8),
        "x": mixed(pairs * 4),
        "y": mixed(pairs * 4),
        "v": mixed((pairs, 13)),
    }


def compute_all(d):
    """Every ufunc over the batches, as raw bytes per result."""
    step_x, step_y = qn.spectral_flow_step(d["x"], d["y"])
    results = {
        "octonion_mul": qn.octonion_mul(d["a8"], d["b8"]),
        "octonion_norm": qn.octonion_norm(d["v"]),
        "norm_squared": qn.norm_squared(d["v"][:, ::2]),
        "geometric_product": qn.geometric_product(d["a16"], d["b16"], d["sig"]),
        "step_x": step_x,
        "step_y": step_y,
        "spectral_flow": qn.spectral_flow(d["x"][:300], d["y"][:300], 40),
        "add": qn.add(d["x"], d["y"]),
    }
    return {k: v.tobytes() for k, v in results.items()}


CHILD = textwrap.dedent(
    """
    import hashlib, json, sys
    sys.path.insert(0, {tests!r})
    import numpy as np
    import qor_numpy as qn
    import qor_spectral_core as q
    from test_numpy_concurrency import batches, compute_all

    d = batches()
    got = compute_all(d)
    # The list API in the same process, the same pool: bit for bit.
    def same(name, want):
        assert got[name] == np.array(want, dtype=np.float64).tobytes(), name
    same("octonion_mul", q.octonion_mul_n(d["a8"].tolist(), d["b8"].tolist()))
    same("octonion_norm", q.octonion_norm_n(d["v"].tolist()))
    same("norm_squared", q.e8_norms_squared_n(d["v"][:, ::2].tolist()))
    same("geometric_product", q.geometric_product_n(d["a16"].tolist(), d["b16"].tolist(), [1, -1, 0, 3]))
    same("add", q.add_n(d["x"].tolist(), d["y"].tolist()))
    same("spectral_flow", q.spectral_flow_batch(list(zip(d["x"][:300].tolist(), d["y"][:300].tolist())), 40))
    print(json.dumps({{k: hashlib.sha256(v).hexdigest() for k, v in got.items()}}))
    """
)


def test_same_bits_as_the_list_api_for_every_thread_count(run_json):
    import os

    tests = os.path.dirname(os.path.abspath(__file__))
    digests = {}
    for threads in ("1", "3"):
        digests[threads], _ = run_json(CHILD.format(tests=tests), QOR_NUM_THREADS=threads)
    assert digests["1"] == digests["3"]


def test_several_python_threads_calling_at_once():
    d = batches(seed=11, pairs=6_000)
    want = compute_all(d)
    errors = []
    mismatches = []
    barrier = threading.Barrier(4)

    def caller():
        try:
            barrier.wait()
            for _ in range(3):
                got = compute_all(d)
                mismatches.extend(k for k in want if got[k] != want[k])
        except BaseException as e:  # reported below, in the main thread
            errors.append(e)

    threads = [threading.Thread(target=caller) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    assert not mismatches, sorted(set(mismatches))


LOCK_RELEASED = textwrap.dedent(
    """
    import math, threading
    import numpy as np
    import qor_numpy as qn

    # A watcher thread spins on the output while the main thread's call runs.
    # It can only run during the call if the call released the lock; then it
    # sees the first product written and the last one not yet (one thread
    # writes them in order). Were the lock held for the whole call, it would
    # only run afterwards and see both.
    n, m = 40_000, 6
    rng = np.random.default_rng(3)
    a = rng.standard_normal((n, 2**m))
    b = rng.standard_normal((n, 2**m))
    out = np.full((n, 2**m), np.nan)
    seen = {}
    started = threading.Event()

    def watcher():
        started.set()
        while math.isnan(out[0, 0]):
            pass
        seen["last written"] = not math.isnan(out[-1, -1])

    t = threading.Thread(target=watcher)
    t.start()
    started.wait()
    qn.geometric_product(a, b, np.ones(m, np.int8), out=out)
    t.join()
    assert not np.isnan(out).any()
    print(seen)
    """
)


def test_the_interpreter_lock_is_released_while_the_kernels_run(run_python):
    done = run_python(LOCK_RELEASED, QOR_NUM_THREADS="1")
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout.strip() == "{'last written': False}"


ONE_POOL = textwrap.dedent(
    """
    import os
    import numpy as np
    import qor_numpy as qn
    import qor_spectral_core as q

    def threads():
        return len(os.listdir("/proc/self/task"))

    before = threads()
    a = np.ones((50_000, 8))
    qn.octonion_mul(a, a)
    after_numpy = threads()
    q.octonion_mul_n(a[:20_000].tolist(), a[:20_000].tolist())
    after_list = threads()
    qn.add(np.ones(10**6), np.ones(10**6))
    print(before, after_numpy, after_list, threads())
    """
)


def test_one_pool_for_both_modules(run_python):
    done = run_python(ONE_POOL, QOR_NUM_THREADS="3", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    assert done.returncode == 0, done.stderr[-4000:]
    before, after_numpy, after_list, last = map(int, done.stdout.split())
    # The pool's three workers start once, on the first batch, whichever module
    # asks for it first (a sanitizer may start a thread of its own then too);
    # the other module's batches run on them: a second pool would add three.
    assert after_numpy >= before + 3
    assert after_list == after_numpy == last


def test_importing_the_list_api_never_imports_numpy(run_python):
    done = run_python(
        textwrap.dedent(
            """
            import sys
            import qor_spectral_core as q
            assert q.add_n([1.0], [2.0]) == [3.0]
            assert q.octonion_mul_n([[1.0] * 8], [[1.0] * 8])
            assert not [m for m in sys.modules if m == "numpy" or m.startswith(("numpy.", "qor_numpy"))]
            """
        )
    )
    assert done.returncode == 0, done.stderr[-4000:]


POOL_FAILS = textwrap.dedent(
    """
    import ctypes, hashlib, sys
    import numpy as np
    import qor_numpy as qn
    import qor_spectral_core as q

    # The second worker of the pool cannot be started.
    ctypes.CDLL(None).qor_shim_fail_call(2)
    a = np.random.default_rng(1).standard_normal((5_000, 8))
    # The ufuncs run inline instead, call after call.
    for _ in range(3):
        got = qn.octonion_mul(a, a)
    print(hashlib.sha256(got.tobytes()).hexdigest())
    sys.stderr.write("-- the list API --\\n")
    sys.stderr.flush()
    try:
        q.octonion_mul_n([[1.0] * 8] * 100, [[1.0] * 8] * 100)
    except BaseException as e:
        assert type(e).__name__ == "FaultException", repr(e)
    else:
        raise AssertionError("the list API had a pool")
    """
)


@pytest.mark.skipif(
    any(lib in __import__("os").environ.get("LD_PRELOAD", "") for lib in ("libasan", "libtsan")),
    reason="the thread-start shim is not built for the sanitizer runs",
)
def test_without_a_pool_the_ufuncs_run_inline(run_python, tmp_path_factory):
    import hashlib

    import native_drivers

    if native_drivers.GXX is None or native_drivers.CMAKE is None:
        pytest.skip("g++ and cmake are needed to build the thread-start shim")
    with native_build_lock():
        shim = native_drivers.build(tmp_path_factory.mktemp("native")).binary(
            "pthread_create_shim.so"
        )
    done = run_python(
        POOL_FAILS, QOR_NUM_THREADS="3", OPENBLAS_NUM_THREADS="1", LD_PRELOAD=str(shim)
    )
    assert done.returncode == 0, done.stderr[-4000:]
    a = np.random.default_rng(1).standard_normal((5_000, 8))
    assert done.stdout.split() == [hashlib.sha256(qn.octonion_mul(a, a).tobytes()).hexdigest()]
    # The ufuncs report the failure once; the list API's call still raises
    # (and reports) it.
    ufuncs, list_api = done.stderr.split("-- the list API --\n")
    assert ufuncs.count("The global thread pool has not been initialized") == 1, ufuncs
    assert "The global thread pool has not been initialized" in list_api
