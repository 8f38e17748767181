"""The batch functions and their worker pool, seen from Python: results in input
order and bit for bit the same whatever the thread count, when the pool's threads
start and how many there are, which thread reports a failure, a fork after the
pool exists, and an interrupt that arrives during a long map.

What a process decides once (its pool, its thread count) is checked in fresh
interpreters through the run_python fixture.
"""

import os
import random
import re
import textwrap
from pathlib import Path

import pytest

import reference as ref
from support import bits

TESTS = Path(__file__).resolve().parent

N_LARGE = 10_007  # more than 10 000, and odd, so no split comes out even

# ---------------------------------------------------------------------------
# Code shared by the child interpreters.

CHILD_HELPERS = f"""
import json, os, random, struct, sys
sys.path.insert(0, {str(TESTS)!r})
from support import digest

def tasks():
    return {{int(t) for t in os.listdir("/proc/self/task")}}
"""

# One seeded run of every batch function, large enough that sixteen threads cut
# it into many leaves. NaNs carry random payloads and signs so that a result that
# depended on which operand a leaf happened to take them from would show.
WORKLOAD = r"""
import qor_spectral_core as q

def nan(rng):
    bits = (rng.getrandbits(1) << 63) | 0x7FF8000000000000 | rng.getrandbits(51)
    return struct.unpack("<d", struct.pack("<Q", bits))[0]

def double(rng, nan_share=0.05):
    r = rng.random()
    if r < nan_share:
        return nan(rng)
    if r < nan_share + 0.15:
        return rng.choice((0.0, -0.0, float("inf"), float("-inf"), 5e-324, -1e-310, 1e300))
    if r < 0.6:
        return rng.uniform(-10.0, 10.0)
    return rng.uniform(-1.0, 1.0) * 2.0 ** rng.randint(-1074, 1023)

def vectors(rng, count, lengths):
    return [[double(rng) for _ in range(rng.choice(lengths))] for _ in range(count)]

def workload():
    rng = random.Random(20240611)
    finite = lambda: rng.uniform(-1e6, 1e6)
    calls = {
        # NaNs on the left only here; which payload a NaN + NaN keeps is
        # checked on its own in the next entry.
        "add_n": (q.add_n, ([double(rng) for _ in range(30_011)],
                            [finite() for _ in range(30_009)])),
        "add_n-nan-plus-nan": (q.add_n, ([nan(rng) for _ in range(4_099)],
                                         [nan(rng) for _ in range(4_099)])),
        "octonion_mul_n": (q.octonion_mul_n, (vectors(rng, 3_001, (8, 9)),
                                              vectors(rng, 3_003, (8,)))),
        "octonion_norm_n": (q.octonion_norm_n, (vectors(rng, 3_001, range(13)),)),
        "geometric_product_n": (q.geometric_product_n, (vectors(rng, 701, (16,)),
                                                        vectors(rng, 700, (16, 17)),
                                                        [1, -1, 0, 2])),
        "spectral_flow_batch": (q.spectral_flow_batch,
                                ([(double(rng), double(rng)) for _ in range(1_001)], 12)),
        "e8_norms_squared_n": (q.e8_norms_squared_n, (vectors(rng, 3_001, range(30)),)),
    }
    return {name: digest(fn(*args)) for name, (fn, args) in calls.items()}
"""

WORKLOAD_NAMES = [
    "add_n",
    "add_n-nan-plus-nan",
    "octonion_mul_n",
    "octonion_norm_n",
    "geometric_product_n",
    "spectral_flow_batch",
    "e8_norms_squared_n",
]


def child(*parts):
    return "\n".join(textwrap.dedent(p) for p in parts)


# ---------------------------------------------------------------------------
# Order: every element's result lands in its own slot. add_n and
# e8_norms_squared_n are checked this way in their own files.


def _octonion_mul_n(q, rng, draw):
    a = [[draw(rng, 0.05) for _ in range(rng.choice((8, 8, 10)))] for _ in range(N_LARGE + 3)]
    b = [[draw(rng, 0.05) for _ in range(8)] for _ in range(N_LARGE)]
    return q.octonion_mul_n(a, b), [q.octonion_mul(x, y) for x, y in zip(a, b)]


def _octonion_norm_n(q, rng, draw):
    # Mostly moderate components: wide exponents would square to inf or 0 and
    # leave too few distinct norms to tell the slots apart.
    def component():
        return rng.uniform(-100.0, 100.0) if rng.random() < 0.8 else draw(rng, 0.3)

    batch = [[component() for _ in range(rng.randint(0, 12))] for _ in range(N_LARGE)]
    return q.octonion_norm_n(batch), [ref.norm(v) for v in batch]


def _geometric_product_n(q, rng, draw):
    signature = [1, -1, 0]
    a = [[draw(rng, 0.05, True) for _ in range(8)] for _ in range(N_LARGE)]
    b = [[draw(rng, 0.05, True) for _ in range(rng.choice((8, 9)))] for _ in range(N_LARGE + 2)]
    # A batch of one is computed on the calling thread, so this compares the
    # pool's split of the whole batch with a plain sequential pass.
    alone = [q.geometric_product_n([x], [y], signature)[0] for x, y in zip(a, b)]
    return q.geometric_product_n(a, b, signature), alone


def _spectral_flow_batch(q, rng, draw):
    starts = [(draw(rng, 0.05), draw(rng, 0.05)) for _ in range(N_LARGE)]
    return q.spectral_flow_batch(starts, 3), [q.spectral_flow_n(x, y, 3) for x, y in starts]


@pytest.mark.parametrize(
    "compute",
    [_octonion_mul_n, _octonion_norm_n, _geometric_product_n, _spectral_flow_batch],
    ids=lambda f: f.__name__.lstrip("_"),
)
def test_large_batch_matches_each_element_alone(q, random_double, compute):
    got, expected = compute(q, random.Random(compute.__name__), random_double)
    assert len(expected) == N_LARGE
    # Enough distinct results that a misplaced slot cannot go unnoticed.
    assert len({bits(v) for v in expected}) > N_LARGE // 2
    assert len(got) == N_LARGE
    wrong = [i for i, (g, e) in enumerate(zip(got, expected)) if bits(g) != bits(e)]
    assert not wrong, (len(wrong), wrong[:5])


# ---------------------------------------------------------------------------
# The same bits whatever the thread count.

WORKLOAD_CHILD = child(
    CHILD_HELPERS,
    """
    if os.environ.get("PIN_ONE_CPU"):
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    before = len(tasks())
    """,
    WORKLOAD,
    """
    digests = workload()
    print(json.dumps({"threads": len(tasks()) - before, "digests": digests}))
    """,
)

# (QOR_NUM_THREADS, pinned to one CPU): on one CPU every wait of the pool
# sleeps instead of spinning, a path of its own.
THREAD_SETTINGS = {
    "T=1": ("1", False),
    "T=3": ("3", False),
    "T=16": ("16", False),
    "default": (None, False),
    "T=3 on one CPU": ("3", True),
}


_workload_runs = {}


@pytest.fixture
def workload_runs(run_json):
    """{setting: {function: digest}}, each child run once for the whole module."""
    for label, (setting, pin) in THREAD_SETTINGS.items():
        if label not in _workload_runs:
            env = {"QOR_NUM_THREADS": setting, "PIN_ONE_CPU": "1" if pin else None}
            out, _ = run_json(WORKLOAD_CHILD, **env)
            if setting is not None:
                # The setting took effect, or comparing the runs would prove nothing.
                assert out["threads"] == int(setting), (label, out["threads"])
            _workload_runs[label] = out["digests"]
    return _workload_runs


@pytest.mark.parametrize("name", WORKLOAD_NAMES)
def test_bits_do_not_depend_on_thread_count(workload_runs, name):
    by_setting = {label: digests[name] for label, digests in workload_runs.items()}
    assert len(set(by_setting.values())) == 1, by_setting


# ---------------------------------------------------------------------------
# The pool's threads: none until the first batch call, then exactly T for good.

OK8 = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]

POOL_CHILD = """
{helpers}
pin = {pin!r}
if pin is not None:
    os.sched_setaffinity(0, pin)
counts = {{"before": len(tasks())}}
import qor_spectral_core as q
counts["import"] = len(tasks())

# Single-item functions, also failing ones, and batch calls refused while
# their arguments are converted, never reach the pool.
q.octonion_mul({ok8}, {ok8})
q.spectral_flow_step(0.5, 2.0)
q.spectral_flow_n(0.5, 2.0, 1000)
q.e8_min_norm_squared()
q.leech_min_norm_squared()
for refused in (lambda: q.octonion_mul([1.0], {ok8}),
                lambda: q.spectral_flow_n(0.0, 1.0, 2**64 - 1),
                lambda: q.add_n("ab", [1.0]),
                lambda: q.octonion_mul_n([{ok8}], [[1.0, "x"]]),
                lambda: q.spectral_flow_batch([(1.0, 2.0, 3.0)], 2)):
    try:
        refused()
    except BaseException:
        pass
    else:
        raise SystemExit("not refused")
counts["single"] = len(tasks())

try:
    {first}
except BaseException as e:
    counts["first_error"] = type(e).__name__
counts["first"] = len(tasks())

# Large and failing maps on every batch function leave the pool as it is.
many = [{ok8}] * 5000
q.add_n([0.5] * 100_000, [0.25] * 100_000)
q.octonion_mul_n(many, many)
q.octonion_norm_n(many)
q.e8_norms_squared_n(many)
q.geometric_product_n(many, many, [1, 1, -1])
q.spectral_flow_batch([(0.5, 2.0)] * 500, 50)
try:
    q.octonion_mul_n(many + [[1.0]], many * 2)
except BaseException:
    pass
counts["later"] = len(tasks())
print(json.dumps(counts))
"""


def pool_child(first="q.add_n([], [])", pin=None):
    return POOL_CHILD.format(
        helpers=CHILD_HELPERS, pin=None if pin is None else set(pin), ok8=OK8, first=first
    )


def check_pool_counts(counts, threads):
    base = counts["before"]
    assert base >= 1
    assert (counts["import"], counts["single"]) == (base, base), counts
    assert counts["first"] == base + threads, counts
    assert counts["later"] == base + threads, counts


@pytest.mark.parametrize("setting", ["1", "3", "5"])
def test_first_batch_call_starts_exactly_t_workers(run_json, setting):
    counts, _ = run_json(pool_child(), QOR_NUM_THREADS=setting)
    assert "first_error" not in counts
    check_pool_counts(counts, int(setting))


# (id, the first batch call of the process, what it raises)
FIRST_CALLS = [
    ("add_n-0-0", "q.add_n([], [])", None),
    ("add_n-1-0", "q.add_n([1.0], [])", None),
    ("add_n-1-1", "q.add_n([1.0], [2.0])", None),
    ("octonion_mul_n-0", "q.octonion_mul_n([], [])", None),
    ("octonion_mul_n-1", f"q.octonion_mul_n([{OK8}], [{OK8}])", None),
    ("octonion_norm_n-0", "q.octonion_norm_n([])", None),
    ("octonion_norm_n-1", "q.octonion_norm_n([[3.0, 4.0]])", None),
    ("geometric_product_n-0", "q.geometric_product_n([], [[1.0]], [1] * 70)", None),
    ("geometric_product_n-1", "q.geometric_product_n([[1.0, 2.0]], [[3.0, 4.0]], [-1])", None),
    ("spectral_flow_batch-0", "q.spectral_flow_batch([], 2**64 - 1)", None),
    ("spectral_flow_batch-1", "q.spectral_flow_batch([(0.0, 1.0)], 5)", None),
    ("e8_norms_squared_n-0", "q.e8_norms_squared_n([])", None),
    ("e8_norms_squared_n-1", "q.e8_norms_squared_n([[1.0]])", None),
    # The pool is made before any element is computed, so also by a call
    # whose only element fails.
    ("octonion_mul_n-1-fails", "q.octonion_mul_n([[1.0]], [[1.0]])", "FaultException"),
    (
        "spectral_flow_batch-1-fails",
        "q.spectral_flow_batch([(0.0, 1.0)], 2**64 - 1)",
        "FaultException",
    ),
]


@pytest.mark.parametrize("first, raised", [pytest.param(c, r, id=i) for i, c, r in FIRST_CALLS])
def test_any_first_batch_call_starts_the_pool(run_json, first, raised):
    counts, _ = run_json(pool_child(first), QOR_NUM_THREADS="2")
    assert counts.get("first_error") == raised
    check_pool_counts(counts, 2)


def test_default_thread_count_follows_the_cpu_affinity(run_json):
    cpus = sorted(os.sched_getaffinity(0))
    unpinned, _ = run_json(pool_child(), QOR_NUM_THREADS=None)
    default = unpinned["first"] - unpinned["before"]
    # A container's CPU quota can only lower the count.
    assert 1 <= default <= len(cpus), unpinned
    check_pool_counts(unpinned, default)

    one, _ = run_json(pool_child(pin=cpus[-1:]), QOR_NUM_THREADS=None)
    check_pool_counts(one, 1)
    if len(cpus) >= 2:
        # 0 asks for the default too.
        two, _ = run_json(pool_child(pin=cpus[:2]), QOR_NUM_THREADS="0")
        check_pool_counts(two, min(2, default))


# ---------------------------------------------------------------------------
# Which thread reports a failure: a worker, unless the batch has one element.

REPORT_CHILD = """
{helpers}
import threading
import qor_spectral_core as q
ok8 = {ok8}
start = tasks()
if {warm}:
    q.add_n([], [])
out = {{}}

def call():
    out["caller"] = threading.get_native_id()
    try:
        {call}
    except BaseException as e:
        out["fault"] = [type(e).__name__, str(e)]
    # Counted here, as a Python thread that has just been joined can still be
    # leaving the task list, which then reads unreliably.
    out["workers"] = sorted(tasks() - start - {{out["caller"]}})

if {on_thread}:
    thread = threading.Thread(target=call)
    thread.start()
    thread.join()
else:
    call()
out["pid"] = os.getpid()
print(json.dumps(out))
"""

BOUNDS_1 = ref.bounds_message(1, 1)
CAPACITY = ref.CAPACITY_OVERFLOW


# (call, threads, whether a worker reports, fewest and most reports, the exception text).
# Of several failing elements only the lowest is sure to be computed; each one
# computed writes its own report.
REPORT_CASES = {
    "mul-2-second-short-T1": (
        "q.octonion_mul_n([ok8, [1.0]], [ok8, ok8])",
        "1",
        True,
        (1, 1),
        BOUNDS_1,
    ),
    "mul-1000-last-short-T4": (
        "q.octonion_mul_n([ok8] * 999 + [[1.0]], [ok8] * 1000)",
        "4",
        True,
        (1, 1),
        BOUNDS_1,
    ),
    "clifford-2-first-short-T3": (
        "q.geometric_product_n([[1.0], [1.0] * 4], [[1.0] * 4] * 2, [1, 1])",
        "3",
        True,
        (1, 1),
        BOUNDS_1,
    ),
    "flow-2-both-fail-T2": (
        "q.spectral_flow_batch([(0.0, 1.0)] * 2, 2**64 - 1)",
        "2",
        True,
        (1, 2),
        CAPACITY,
    ),
    "mul-1": ("q.octonion_mul_n([[1.0]], [ok8])", "3", False, (1, 1), BOUNDS_1),
    "clifford-1": (
        "q.geometric_product_n([[1.0]], [[1.0] * 4], [1, 1])",
        "3",
        False,
        (1, 1),
        BOUNDS_1,
    ),
    "flow-1": ("q.spectral_flow_batch([(0.0, 1.0)], 2**64 - 1)", "3", False, (1, 1), CAPACITY),
}

REPORT_TID = r"'<unnamed>' \(([0-9]+)\)"


@pytest.mark.parametrize("on_thread", [False, True], ids=["main-thread", "python-thread"])
@pytest.mark.parametrize("warm", [True, False], ids=["pool-running", "first-batch-call"])
@pytest.mark.parametrize("case", sorted(REPORT_CASES))
def test_failure_is_reported_by_the_thread_that_computed_it(run_json, case, warm, on_thread):
    call, setting, by_worker, (fewest, most), message = REPORT_CASES[case]
    code = REPORT_CHILD.format(
        helpers=CHILD_HELPERS, ok8=OK8, warm=warm, call=call, on_thread=on_thread
    )
    out, stderr = run_json(code, QOR_NUM_THREADS=setting)
    assert out["fault"] == ["FaultException", message]
    workers = set(out["workers"])
    assert len(workers) == int(setting), out
    assert out["caller"] not in workers
    # Off the main thread the caller's id differs from the process id, so a
    # report that named the process would not pass for the caller's.
    assert (out["caller"] == out["pid"]) is not on_thread
    reported = [int(tid) for tid in re.findall(REPORT_TID, stderr)]
    assert fewest <= len(reported) <= most, stderr
    assert stderr.count(f"\n{message}\n") == len(reported), stderr
    if by_worker:
        assert set(reported) <= workers, (reported, out)
    else:
        assert reported == [out["caller"]], (reported, out)


# ---------------------------------------------------------------------------
# fork(): the child's copy of the pool has no threads behind it. (Worker
# processes of multiprocessing's fork context are checked in test_dask.py.)

FORK_CHILD = child(
    CHILD_HELPERS,
    WORKLOAD,
    """
    import signal, time, warnings

    base = len(tasks())
    expected = workload()
    out = {"pool": len(tasks()) - base}

    read_end, write_end = os.pipe()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pid = os.fork()
    if pid == 0:
        # Whatever happens, the child never runs on into the parent's code.
        try:
            os.close(read_end)
            report = {"threads_after_fork": len(tasks())}
            report["same"] = workload() == expected
            report["threads_after_batch"] = len(tasks())
            os.write(write_end, json.dumps(report).encode())
        finally:
            os._exit(0 if "threads_after_batch" in report else 1)

    os.close(write_end)
    out["warnings"] = [[w.category.__name__, str(w.message)] for w in caught]
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise SystemExit("the forked child did not finish")
        time.sleep(0.01)
    out["child_status"] = os.waitstatus_to_exitcode(status)
    with os.fdopen(read_end) as f:
        out["child"] = json.loads(f.read() or "null")
    out["parent_same"] = workload() == expected
    out["parent_pool"] = len(tasks()) - base
    print(json.dumps(out))
    """,
)


def test_forked_child_makes_a_pool_of_its_own(run_json):
    out, _ = run_json(FORK_CHILD, QOR_NUM_THREADS="3")
    assert out["pool"] == 3
    # The interpreter warns because the pool's threads exist at the fork.
    assert [category for category, _ in out["warnings"]] == ["DeprecationWarning"], out
    assert "multi-threaded" in out["warnings"][0][1]
    assert out["child_status"] == 0
    # Only the forking thread lives on in the child; its first batch call
    # starts three new workers and computes the very same bits.
    assert out["child"] == {"threads_after_fork": 1, "same": True, "threads_after_batch": 4}
    assert out["parent_same"] is True
    assert out["parent_pool"] == 3


# ---------------------------------------------------------------------------
# An interrupt during a map takes effect once the call has returned.

INTERRUPT_CHILD = child(
    CHILD_HELPERS,
    """
    import signal, time
    import qor_spectral_core as q

    # What the program was doing when the alarm's handler ran.
    state = "idle"
    seen = []

    def on_alarm(signum, frame):
        seen.append(state)
        raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, on_alarm)
    starts = [(0.25 * i, 1.0 + 0.5 * i) for i in range(4)]
    n_steps = 50_000
    attempts = []
    for _ in range(3):
        seen.clear()
        sink = []
        try:
            # The alarm comes from the kernel while the call runs; a Python
            # timer thread could not run before the call gives the lock back.
            signal.setitimer(signal.ITIMER_REAL, 0.005)
            state = "calling"
            # extend() stores the result before the interrupt can be raised.
            sink.extend(map(q.spectral_flow_batch, [starts], [n_steps]))
            state = "returned"
            time.sleep(30)  # the alarm ends this if the call was too quick
            raise SystemExit("no alarm")
        except KeyboardInterrupt:
            pass
        attempts.append([n_steps, list(seen), len(sink)])
        if seen != ["returned"]:
            break
        n_steps *= 2  # the call ended before the alarm: try a longer one

    out = {"attempts": attempts}
    if sink:
        again = q.spectral_flow_batch(starts, n_steps)
        out["complete"] = digest(sink[0]) == digest(again)
        out["lengths"] = [len(t) for t in sink[0]]
        out["matches_single"] = digest(again[3]) == digest(q.spectral_flow_n(*starts[3], n_steps))
    print(json.dumps(out))
    """,
)


def test_interrupt_waits_for_the_call_to_return(run_json):
    out, _ = run_json(INTERRUPT_CHILD, QOR_NUM_THREADS="2")
    n_steps, seen, stored = out["attempts"][-1]
    # The handler ran once, while the program was still inside the call, and
    # the call had already handed over its whole result.
    assert seen == ["calling"], out
    assert stored == 1, out
    assert out["lengths"] == [n_steps + 1] * 4
    assert out["complete"] is True
    assert out["matches_single"] is True
