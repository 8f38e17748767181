"""Resource exhaustion: requests that cannot be met raise MemoryError (or the
documented failure) and the process goes on working; lying length hints are
harmless; a pool that cannot start fails every batch call for good while the
single-item functions keep working.

Everything runs in fresh interpreters: the address-space limit and the pool's
one creation attempt are per process.
"""

import os
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest
from test_failures import reports

ROOT = Path(__file__).resolve().parents[1]
TESTS = ROOT / "tests"
GXX = shutil.which("g++")

# ASan and TSan reserve terabytes of shadow memory and abort on an allocation
# they cannot meet instead of throwing, so an address-space limit means
# nothing under them.
UNDER_SANITIZER = any(lib in os.environ.get("LD_PRELOAD", "") for lib in ("libasan", "libtsan"))
needs_plain_allocator = pytest.mark.skipif(
    UNDER_SANITIZER, reason="sanitizer runtimes do not honour an address-space limit"
)

# Prepended to every child: the module, the reference, and `limited()`, which
# caps the address space at what the process maps now plus `headroom`.
PRELUDE = f"""
import faulthandler, json, resource, sys
faulthandler.dump_traceback_later(90, exit=True)
sys.path.insert(0, {str(TESTS)!r})
import qor_spectral_core as q
import reference as ref

def mapped():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize")

def limited(headroom):
    cap = mapped() + headroom
    resource.setrlimit(resource.RLIMIT_AS, (cap, resource.getrlimit(resource.RLIMIT_AS)[1]))

import functools, support
# MemoryError and the other Python exceptions are outcomes too.
outcome = functools.partial(support.outcome, errors=True)
"""


def run_child(run_json, *parts, **env):
    """Runs PRELUDE and the parts, each dedented on its own; returns the last
    JSON line of standard output and standard error."""
    return run_json(PRELUDE + "".join(textwrap.dedent(p) for p in parts), **env)


GIB = 1 << 30

# ---------------------------------------------------------------------------
# Requests larger than the address space allows.

# (id, call) pairs: each asks for far more native storage than the limit
# leaves. The batch forms with several elements fail on a worker thread.
TOO_LARGE = {
    # 2^36 + 1 pairs of 16 bytes: 1 TiB.
    "trajectory 2**36 steps": "q.spectral_flow_n(0.0, 1.0, 2**36)",
    "trajectories 2**36 steps, on workers": "q.spectral_flow_batch([(0.0, 1.0)] * 3, 2**36)",
    # 128 MiB per trajectory: eight fit the headroom, sixty-four do not.
    "trajectories that fit one by one": "q.spectral_flow_batch([(0.0, 1.0)] * 64, 2**23)",
}


@needs_plain_allocator
@pytest.mark.parametrize("call", list(TOO_LARGE.values()), ids=list(TOO_LARGE))
def test_storage_that_cannot_be_had_is_memory_error(run_json, call):
    report, stderr = run_child(
        run_json,
        f"""
        good = q.spectral_flow_batch([(0.0, 1.0), (0.0, 0.0)], 3)  # starts the pool
        limited({GIB})
        first = outcome(lambda: {call})
        second = outcome(lambda: {call})
        # The process goes on: the same calls as before, and one that needs
        # a fair share of the headroom.
        again = q.spectral_flow_batch([(0.0, 1.0), (0.0, 0.0)], 3)
        big = q.spectral_flow_n(0.0, 1.0, 2**20)
        print(json.dumps({{
            "first": first, "second": second,
            "again": ref.hexed(again) == ref.hexed(good),
            "big": ref.hexed(big[-1]) == ref.hexed(ref.trajectory(0.0, 1.0, 2**20)[-1]),
        }}))
        """,
        QOR_NUM_THREADS="3",
    )
    assert report == {
        "first": ["MemoryError", ""],
        "second": ["MemoryError", ""],
        "again": True,
        "big": True,
    }
    # Running out of native storage is not an internal failure: no report.
    assert "internal failure" not in stderr


@needs_plain_allocator
@pytest.mark.parametrize("earlier_failure", [False, True], ids=["first-failure", "after-a-failure"])
def test_result_objects_that_cannot_be_made_end_the_call_cleanly(run_json, earlier_failure):
    # 2^23 + 1 pairs are 128 MiB natively, but as 2-tuples of floats about
    # 900 MB: the native trajectory fits the limit, its Python form does not.
    # The interpreter then fails to make an object, and with memory this
    # short the module's own failure message may not be made either: the
    # call ends in the interpreter-object failure or in MemoryError, and the
    # process goes on. "first-failure" is the first exception the module
    # throws on this thread, "after-a-failure" follows an earlier one.
    report, _ = run_child(
        run_json,
        f"""
        if {earlier_failure}:
            outcome(q.octonion_mul, [1.0], [1.0] * 8)
        limited({GIB // 2})
        failed = outcome(q.spectral_flow_n, 0.0, 1.0, 2**23)
        after = q.spectral_flow_n(0.0, 1.0, 3)
        print(json.dumps({{
            "failed": failed,
            "after": ref.hexed(after) == ref.hexed(ref.trajectory(0.0, 1.0, 3)),
        }}))
        """,
    )
    assert report["failed"] in (["fault", "Python API call failed"], ["MemoryError", ""])
    assert report["after"]


@needs_plain_allocator
def test_buffers_too_large_to_copy_are_memory_error(run_json):
    pytest.importorskip("numpy")
    report, _ = run_child(
        run_json,
        f"""
        import numpy as np
        one = np.ones(())
        limited({GIB})
        # Views of one double, repeated without storage: converting them
        # means copying 32 GiB.
        print(json.dumps({{
            "vector": outcome(q.add_n, np.broadcast_to(one, (2**32,)), [1.0]),
            "batch": outcome(q.e8_norms_squared_n, np.broadcast_to(one, (2**20, 2**12))),
            "rows": outcome(q.octonion_norm_n, np.broadcast_to(one, (2**31, 0))),
            "after": outcome(q.add_n, np.broadcast_to(one, (3,)), [1.0, 2.0]),
        }}))
        """,
    )
    assert report == {
        "vector": ["MemoryError", ""],
        "batch": ["MemoryError", ""],
        "rows": ["MemoryError", ""],
        "after": ["ok", ["0x1.0000000000000p+1", "0x1.8000000000000p+1"]],
    }


# ---------------------------------------------------------------------------
# Products whose operands are too short for their algebra: the failing read
# is decided before the result is allocated, so these raise the bounds
# failure, and not MemoryError, under a limit far below one result (2 GiB at
# 28 generators). A product that succeeds reads 2^n coefficients of its left
# operand, so its result is never larger than that operand.

SHORT_OPERANDS = {
    # Every worker fails its own pair; unlimited, each would zero-fill 2 GiB.
    "28 generators, 8 pairs": ([1.0], [1.0], 8, 28, 1),
    "34 generators, one pair": ([1.0], [1.0], 1, 34, 1),
    "34 generators, on workers": ([1.0], [1.0], 4, 34, 1),
    # The left operand is all zeros: it fails on its own length, b unread.
    "59 generators, short zero left": ([0.0, -0.0], [], 3, 59, 2),
    "40 generators, empty right": ([0.0, 2.0], [], 2, 40, 0),
}


@needs_plain_allocator
@pytest.mark.parametrize(
    "a, b, pairs, n, length", list(SHORT_OPERANDS.values()), ids=list(SHORT_OPERANDS)
)
def test_short_operands_fail_before_their_result_is_allocated(run_json, a, b, pairs, n, length):
    report, stderr = run_child(
        run_json,
        f"""
        import os, threading
        q.add_n([1.0, 2.0], [3.0, 4.0])  # starts the pool
        limited(256 << 20)
        a, b = [{a!r}] * {pairs}, [{b!r}] * {pairs}
        fault = outcome(q.geometric_product_n, a, b, [1] * {n})
        again = outcome(q.geometric_product_n, a, b, [-1] * {n})
        fine = outcome(q.geometric_product_n, [[0.0, 1.0]] * 3, [[0.0, 3.0]] * 3, [2])
        print(json.dumps({{
            "fault": fault, "again": again, "fine": fine,
            "caller": threading.get_native_id(),
            "threads": sorted(int(t) for t in os.listdir("/proc/self/task")),
        }}))
        """,
    )
    message = f"index out of bounds: the len is {length} but the index is {length}"
    assert report["fault"] == ["fault", message]
    assert report["again"] == report["fault"]
    assert report["fine"] == ["ok", [[float.hex(6.0), float.hex(0.0)]] * 3]
    # One report per failed pair that ran (at least the lowest), each from
    # the thread that made the read: the caller for a single pair, which
    # runs inline, and otherwise a worker that outlives the call.
    found = reports(stderr)
    assert found and all(r["message"] == message for r in found), stderr
    for r in found:
        tid = int(r["tid"])
        if pairs == 1:
            assert tid == report["caller"], stderr
        else:
            assert tid != report["caller"] and tid in report["threads"], stderr


# ---------------------------------------------------------------------------
# Lying length hints.

LIAR = """
from support import Seq

def Liar(hint, items):
    '''A sequence that reports `hint` as its length and holds `items`.'''
    return Seq(items, hint)
"""


@pytest.mark.parametrize("hint", [2**62, 2**40, 2**20, 2**63, -1, 0])
def test_lying_length_hint_is_harmless(run_json, hint):
    # Under the limit, a reservation anywhere near the hint would fail. A
    # hint that is no valid length (2**63, -1) makes the length query raise;
    # that error is dropped.
    limit = "" if UNDER_SANITIZER else f"limited({GIB})"
    report, _ = run_child(
        run_json,
        LIAR,
        f"""
        {limit}
        H = {hint}
        calls = {{
            "add_n": outcome(q.add_n, Liar(H, [1.0, 2.0, 3.0]), Liar(H, (4.0, 5.0, 6.0))),
            "norms": outcome(q.e8_norms_squared_n, Liar(H, [Liar(H, [3.0, 4.0]), Liar(H, [])])),
            "batch": outcome(q.spectral_flow_batch, Liar(H, [(0.0, 1.0)]), 1),
            "clifford": outcome(q.geometric_product_n, Liar(H, [[0, 1]]), [[0, 3]], Liar(H, [2])),
            "mul": outcome(q.octonion_mul, Liar(H, [1.0] + [0.0] * 7), Liar(H, [2.0] * 8)),
        }}
        print(json.dumps(calls))
        """,
    )
    h = float.hex
    assert report == {
        "add_n": ["ok", [h(5.0), h(7.0), h(9.0)]],
        "norms": ["ok", [h(25.0), h(-0.0)]],
        "batch": ["ok", [[[h(0.0), h(1.0)], [h(1.0), h(1.0)]]]],
        "clifford": ["ok", [[h(6.0), h(0.0)]]],
        "mul": ["ok", [h(2.0)] * 8],
    }


# ---------------------------------------------------------------------------
# The pool cannot start.


@pytest.fixture(scope="module")
def pthread_shim(tmp_path_factory):
    if GXX is None:
        pytest.skip("g++ is not installed")
    out = tmp_path_factory.mktemp("shim") / "pthread_create_shim.so"
    done = subprocess.run(
        [GXX, "-std=c++20", "-O1", "-shared", "-fPIC", "-Wall", "-Wextra", "-Werror",
         str(TESTS / "native" / "pthread_create_shim.cpp"), "-o", str(out), "-ldl"],
        capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 0, done.stderr
    return out


POOL_FAILS = """
import ctypes
shim = ctypes.CDLL(None)  # the preloaded shim's symbols are global
base = shim.qor_shim_pthread_create_calls()  # the interpreter's own threads so far
shim.qor_shim_fail_call(@FAILING@)  # the n-th pthread_create from now fails
NOT_INIT = "The global thread pool has not been initialized.: "

batch_calls = {
    "add_n": lambda: q.add_n([1.0, 2.0], [3.0, 4.0]),
    "add_n empty": lambda: q.add_n([], []),
    "octonion_mul_n one pair": lambda: q.octonion_mul_n([[1.0] * 8], [[1.0] * 8]),
    "octonion_norm_n": lambda: q.octonion_norm_n([[3.0, 4.0]] * 5),
    "geometric_product_n": lambda: q.geometric_product_n([[2.0]] * 2, [[3.0]] * 2, []),
    "spectral_flow_batch": lambda: q.spectral_flow_batch([(0.0, 1.0)], 2),
    "e8_norms_squared_n": lambda: q.e8_norms_squared_n([[1.0, 1.0]]),
}
rounds = []
for _ in range(2):
    rounds.append({name: outcome(call) for name, call in batch_calls.items()})
calls_after = shim.qor_shim_pthread_create_calls() - base
single = {
    "octonion_mul": outcome(q.octonion_mul, [0.0, 1.0] + [0.0] * 6, [0.0, 0.0, 1.0] + [0.0] * 5),
    "spectral_flow_step": outcome(q.spectral_flow_step, 0.0, 1.0),
    "spectral_flow_n": outcome(q.spectral_flow_n, 0.0, 1.0, 1),
    "e8_min_norm_squared": outcome(q.e8_min_norm_squared),
    "leech_min_norm_squared": outcome(q.leech_min_norm_squared),
}
# One more batch round: creation is never tried again.
rounds.append({name: outcome(call) for name, call in batch_calls.items()})
print(json.dumps({
    "rounds": rounds, "single": single, "not_init": NOT_INIT,
    "creates": calls_after, "creates_at_end": shim.qor_shim_pthread_create_calls() - base,
}))
"""


@pytest.mark.parametrize(("threads", "failing"), [("1", 1), ("4", 1), ("4", 4)])
def test_pool_that_cannot_start_fails_every_batch_call(run_json, pthread_shim, threads, failing):
    preload = " ".join(filter(None, (os.environ.get("LD_PRELOAD"), str(pthread_shim))))
    report, stderr = run_child(
        run_json,
        POOL_FAILS.replace("@FAILING@", str(failing)),
        LD_PRELOAD=preload,
        QOR_NUM_THREADS=threads,
    )
    not_init = report["not_init"]
    causes = set()
    for batch_round in report["rounds"]:
        for name, (kind, message) in batch_round.items():
            assert kind == "fault", (name, kind, message)
            assert message.startswith(not_init), (name, message)
            causes.add(message[len(not_init):])
    # One cause, from the one attempt, given to every call; it names the
    # thread that could not start.
    assert len(causes) == 1, causes
    (cause,) = causes
    assert f"{failing} of {threads}" in cause, cause
    assert "Resource temporarily unavailable" in cause, cause
    # The attempt started threads up to the failing one and was not retried.
    assert report["creates"] == failing
    assert report["creates_at_end"] == failing
    h = float.hex
    assert report["single"] == {
        "octonion_mul": ["ok", [h(0.0)] * 4 + [h(1.0)] + [h(0.0)] * 3],
        "spectral_flow_step": ["ok", [h(1.0), h(1.0)]],
        "spectral_flow_n": ["ok", [[h(0.0), h(1.0)], [h(1.0), h(1.0)]]],
        "e8_min_norm_squared": ["ok", h(2.0)],
        "leech_min_norm_squared": ["ok", h(4.0)],
    }
    # Each failed batch call reported its failure once.
    assert stderr.count("The global thread pool has not been initialized.") == 3 * 7
