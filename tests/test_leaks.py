"""No leaks: argument objects keep their reference counts through successful and
failed calls, and a long run of mixed calls keeps the process's memory flat."""

import gc
import json
import os
import sys
import textwrap

import pytest

from reference import hexed

# ---------------------------------------------------------------------------
# Reference counts.


class Number:
    """A number that converts through __float__ or __index__."""

    def __init__(self, v):
        self.v = v

    def __float__(self):
        return float(self.v)

    def __index__(self):
        return int(self.v)


class Refusing:
    """An item whose conversion raises its own error."""

    def __float__(self):
        raise ValueError("refused")

    def __index__(self):
        raise ValueError("refused")


class LyingSequence:
    """A sequence whose length query raises and whose iterator is fresh each time."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        return iter(self.items)


class FaultRaiser:
    """An item that raises again a FaultException caught earlier (made on first use)."""

    fault = None

    def __float__(self):
        if FaultRaiser.fault is None:
            import qor_spectral_core

            try:
                qor_spectral_core.octonion_mul([1.0], [1.0] * 8)
            except BaseException as e:
                FaultRaiser.fault = e
        # Without its old traceback: a raise adds to the one the instance has.
        raise FaultRaiser.fault.with_traceback(None)


def objects_in(value, seen=None):
    """value and every list, tuple, dict, Number and LyingSequence inside it."""
    seen = [] if seen is None else seen
    if any(value is s for s in seen):
        return seen
    seen.append(value)
    if isinstance(value, (list, tuple)):
        for item in value:
            objects_in(item, seen)
    elif isinstance(value, dict):
        for k, v in value.items():
            objects_in(k, seen)
            objects_in(v, seen)
    elif isinstance(value, LyingSequence):
        objects_in(value.items, seen)
    return seen


def counts(objs):
    return [sys.getrefcount(o) for o in objs]


# (name, function name, positional args, keyword args, expected outcome)
# where the outcome is "ok" or an exception class name.
def cases():
    ok8 = [1.0, -0.0, 2.5, Number(3), 4, True, 0.5, -7.0]
    return [
        ("add ok", "add_n", ([1.0, Number(2), 3], (4.0, 5.0, 6.0)), {}, "ok"),
        ("add by keyword", "add_n", (), {"b": [1.0], "a": LyingSequence([2.0, 3.0])}, "ok"),
        ("add buffer", "add_n", (bytearray(b"\x01\x02"), memoryview(b"\x03\x04")), {}, "ok"),
        ("octonion ok", "octonion_mul", (ok8, list(reversed(ok8))), {}, "ok"),
        ("octonion short", "octonion_mul", ([1.0, 2.0], ok8), {}, "FaultException"),
        ("mul_n ok", "octonion_mul_n", ([ok8] * 5, [ok8, ok8]), {}, "ok"),
        ("mul_n short", "octonion_mul_n", ([ok8, ok8[:3], ok8], [ok8] * 3), {}, "FaultException"),
        ("norm_n ok", "octonion_norm_n", ([ok8, [], (3, 4)],), {}, "ok"),
        ("norms ok", "e8_norms_squared_n", ([[1.0] * 8, LyingSequence([2.0])],), {}, "ok"),
        ("step ok", "spectral_flow_step", (Number(0.5), 2), {}, "ok"),
        ("flow ok", "spectral_flow_n", (0.0, 1.0, Number(5)), {}, "ok"),
        ("flow capacity", "spectral_flow_n", (0.0, 1.0, 2**59 - 1), {}, "FaultException"),
        ("flow memory", "spectral_flow_n", (0.0, 1.0, 2**58), {}, "MemoryError"),
        ("batch ok", "spectral_flow_batch", ([(0.0, 1.0), (Number(2), -1.0)], 3), {}, "ok"),
        ("batch memory", "spectral_flow_batch", ([(0.0, 1.0)], 2**58), {}, "MemoryError"),
        ("batch pair type", "spectral_flow_batch", ([(0.0, 1.0), [0.0, 1.0]], 3), {}, "TypeError"),
        ("batch pair size", "spectral_flow_batch", ([(0.0, 1.0, 2.0)], 3), {}, "ValueError"),
        ("count negative", "spectral_flow_n", (0.0, 1.0, -1), {}, "OverflowError"),
        ("count float", "spectral_flow_n", (0.0, 1.0, 2.5), {}, "TypeError"),
        ("clifford ok", "geometric_product_n", ([[0, 1, 0, 3]], [(1, 0, 2, 0)], [1, -1]), {}, "ok"),
        ("clifford capacity", "geometric_product_n", ([[1.0]], [[1.0]], [1] * 60), {}, "FaultException"),
        ("clifford short", "geometric_product_n", ([[1, 0, 0]], [[1, 1, 1, 1]], [1, 1]), {}, "FaultException"),
        ("signature range", "geometric_product_n", ([[1.0]], [[1.0]], [200]), {}, "OverflowError"),
        ("str refused", "add_n", ("ab", [1.0]), {}, "TypeError"),
        ("inner str", "octonion_norm_n", ([[1.0], "ab"],), {}, "TypeError"),
        ("not a sequence", "add_n", ({1: 2.0}, [1.0]), {}, "TypeError"),
        ("item refuses", "add_n", ([1.0, Refusing()], [1.0, 2.0]), {}, "ValueError"),
        ("item not a number", "add_n", ([1.0, None], [1.0, 2.0]), {}, "TypeError"),
        ("int too large", "add_n", ([1.0, 10**400], [1.0, 2.0]), {}, "OverflowError"),
        ("fault resumed", "add_n", ([FaultRaiser()], [1.0]), {}, "FaultException"),
        ("too many positional", "add_n", ([1.0], [2.0], [3.0]), {}, "TypeError"),
        ("unexpected keyword", "add_n", ([1.0], [2.0]), {"c": [1.0]}, "TypeError"),
        ("lone surrogate keyword", "add_n", ([1.0], [2.0]), {"\udc80": 1}, "TypeError"),
        ("multiple values", "add_n", ([1.0],), {"a": [2.0]}, "TypeError"),
        ("missing", "geometric_product_n", ([[1.0]],), {}, "TypeError"),
    ]


def call(q, name, args, kwargs):
    """The outcome's name; the exception and its traceback are dropped here."""
    try:
        getattr(q, name)(*args, **kwargs)
    except BaseException as e:
        return type(e).__name__
    return "ok"


CASES = cases()
# ASan's operator new aborts on a request it cannot meet instead of throwing,
# so the MemoryError cases cannot run under it.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
RUNNABLE = [c for c in CASES if not (UNDER_ASAN and c[4] == "MemoryError")]


def test_every_case_has_the_expected_outcome(q, capfd):
    got = {name: call(q, fn, args, kwargs) for name, fn, args, kwargs, _ in RUNNABLE}
    assert got == {name: outcome for name, _, _, _, outcome in RUNNABLE}
    capfd.readouterr()  # the failure reports


@pytest.mark.parametrize(("fn", "args", "kwargs", "outcome"), [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_argument_reference_counts_are_unchanged(q, capfd, fn, args, kwargs, outcome):
    if UNDER_ASAN and outcome == "MemoryError":
        pytest.skip("ASan aborts on an allocation it cannot meet instead of throwing")
    objs = objects_in((args, kwargs))
    call(q, fn, args, kwargs)  # the first call may cache things (interned names, types)
    gc.collect()
    before = counts(objs)
    for _ in range(3):
        call(q, fn, args, kwargs)
    gc.collect()
    after = counts(objs)
    changed = [(type(o).__name__, b, a) for o, b, a in zip(objs, before, after) if a != b]
    assert changed == []
    capfd.readouterr()


def _refcounts(result):
    # Every container and float of a trajectory list, outermost first.
    counts = [sys.getrefcount(result)]
    for trajectory in result:
        counts.append(sys.getrefcount(trajectory))
        for pair in trajectory:
            counts.append(sys.getrefcount(pair))
            counts.extend(sys.getrefcount(v) for v in pair)
    return counts


def _fresh_copy(result):
    # New objects throughout (float.fromhex makes a new float), each held by
    # its container alone: what a result the module keeps nothing of looks like.
    return [[tuple(float.fromhex(v.hex()) for v in pair) for pair in t] for t in result]


def test_results_are_owned_by_the_caller_alone(q):
    # A result holds one reference per container slot and nothing else: the
    # module keeps none. The counts are compared with those of a copy made in
    # Python and read the same way, since what sys.getrefcount counts besides
    # (the call's argument, stack references) differs between interpreters.
    result = q.spectral_flow_batch([(0.0, 1.0), (1.0, 2.0)], 2)
    copy = _fresh_copy(result)
    assert copy == result and copy is not result
    assert _refcounts(result) == _refcounts(copy)
    assert hexed(result[1][1]) == hexed((2.0, q.spectral_flow_step(1.0, 2.0)[1]))


def test_refcount_comparison_sees_a_kept_reference(q):
    # The comparison above fails for a result one more reference holds.
    result = q.spectral_flow_batch([(0.0, 1.0), (1.0, 2.0)], 2)
    kept = result[0][1][0]
    assert _refcounts(result) != _refcounts(_fresh_copy(result))
    del kept
    assert _refcounts(result) == _refcounts(_fresh_copy(result))


# ---------------------------------------------------------------------------
# Memory over a long run, in a fresh process: after a warm-up, 10^5 calls
# that take every success path and every failure kind must not grow the
# resident set or the interpreter's count of allocated blocks.

LONG_RUN = r"""
import gc, json, os, sys
import qor_spectral_core as q

sys.path.insert(0, @TESTS@)
import test_leaks as t

cases = t.RUNNABLE

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

# Failure reports and resumption banners would fill the pipe: standard error
# goes to /dev/null for the run.
devnull = os.open(os.devnull, os.O_WRONLY)
os.dup2(devnull, 2)

def block(n):
    for i in range(n):
        name, fn, args, kwargs, _ = cases[i % len(cases)]
        t.call(q, fn, args, kwargs)

block(20_000)  # warm-up: pool, caches, free lists, the allocator's arenas
gc.collect()
rss0, blocks0 = rss(), sys.getallocatedblocks()
samples = []
for _ in range(5):
    block(20_000)
    gc.collect()
    samples.append((rss(), sys.getallocatedblocks()))
print(json.dumps({"rss0": rss0, "blocks0": blocks0, "samples": samples}))
"""


def test_memory_is_flat_over_many_mixed_calls(run_python, tmp_path):
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    env = {}
    if UNDER_ASAN:
        # Under ASan the resident set says little (its allocator keeps freed
        # memory and per-thread caches), so LeakSanitizer looks instead: every
        # leak it reports at exit must be the interpreter's own. Quarantine
        # off and the interpreter's allocator on, so that its block count
        # means what it does in a plain build. use_tls=0: this runtime's
        # walk of a thread's dynamically allocated TLS (which a dlopened
        # module's thread_local lives in) reads a stale vector and crashes
        # the leak checker; the pool's only thread_local is a pointer to a
        # worker the pool also owns, so no root is lost.
        env = {
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")
            + f":detect_leaks=1:quarantine_size_mb=0:log_path={tmp_path}/lsan",
            "LSAN_OPTIONS": "exitcode=0:use_tls=0",
            "PYTHONMALLOC": None,
        }
    done = run_python(textwrap.dedent(LONG_RUN).replace("@TESTS@", repr(tests_dir)), **env)
    # Standard error is closed for the run; a sanitizer's report is in its log.
    logs = "".join(p.read_text() for p in tmp_path.glob("lsan*"))
    assert done.returncode == 0, (done.stderr + logs)[-3000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    rss0, blocks0 = report["rss0"], report["blocks0"]
    grown_rss = [r - rss0 for r, _ in report["samples"]]
    grown_blocks = [b - blocks0 for _, b in report["samples"]]
    # A leak of one object per failed call would be thousands of blocks, and
    # one of 16 bytes per call 1.6 MB over the run; what remains is the
    # allocator's noise.
    assert max(grown_blocks) < 500, grown_blocks
    if UNDER_ASAN:
        ours = [block for block in logs.split("\n\n") if "qor" in block]
        assert ours == [], "\n\n".join(ours)
    else:
        assert max(grown_rss) < 1 << 20, grown_rss
