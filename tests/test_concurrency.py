"""Calls from several Python threads at once, and interrupts that arrive during a
long batch.

Each scenario runs in a fresh interpreter, so that a deadlock ends in a
traceback dump and a failed child instead of a hung test session, and so that
the pool's size is fixed for the run. The children compare every result with
the pure-Python reference, bit for bit.
"""

import textwrap
from pathlib import Path

import pytest

pytestmark = pytest.mark.concurrency

TESTS = Path(__file__).resolve().parent

# A hang in a child dumps every thread's stack and exits; the parent's own
# timeout (run_python's) is the last resort.
WATCHDOG_SECONDS = 90

PRELUDE = f"""
import faulthandler, sys
faulthandler.dump_traceback_later({WATCHDOG_SECONDS}, exit=True)
sys.path.insert(0, {str(TESTS)!r})
import qor_spectral_core as q
import reference as ref
"""


def child(body):
    return PRELUDE + textwrap.dedent(body)


# ---------------------------------------------------------------------------
# Several threads.

# Each thread runs `rounds` rounds over every batch function with its own
# random data, about a third of the calls failing: a short operand far into
# the batch (FaultException on a worker), a conversion error, a too-long
# signature. Items with a __float__ that sleeps hand the interpreter lock to
# the other threads in the middle of a conversion, so calls of different
# threads interleave as much as the lock allows.
THREADS_BODY = """
import functools, random, threading, time
import support

ROUNDS = @ROUNDS@

class SlowFloat:
    '''A number whose conversion lets other threads run.'''
    def __init__(self, v):
        self.v = v
    def __float__(self):
        time.sleep(0)
        return self.v

def vec(rng, n):
    return [rng.choice((0.0, -0.0, 1.0, -2.5, rng.uniform(-9, 9), float("inf"), float("nan")))
            for _ in range(n)]

# Python exceptions are outcomes too: (type name, message).
outcome = functools.partial(support.outcome, errors=True)

def cases(rng):
    n = rng.randint(2, 40)
    bad = rng.randrange(n)
    a8 = [vec(rng, 8) for _ in range(n)]
    b8 = [vec(rng, 8) for _ in range(n)]
    short = [row[:] for row in a8]
    short[bad] = short[bad][:rng.randint(1, 7)]
    short[bad][0] = 1.0  # a present, non-zero component: the read goes on
    slow = [[SlowFloat(x) for x in row] for row in a8]
    sig = [rng.choice((-1, 0, 1, 2)) for _ in range(rng.randint(0, 4))]
    dim = 1 << len(sig)
    ga = [vec(rng, dim) for _ in range(n)]
    gb = [vec(rng, dim) for _ in range(n)]
    starts = [(rng.uniform(-5, 5), rng.uniform(-5, 5)) for _ in range(n)]
    steps = rng.randint(0, 20)
    x = vec(rng, 3 * n)
    y = vec(rng, 3 * n)
    # (module function, reference function, module args, reference args)
    return [
        (q.add_n, ref.add_n, (x, y), (x, y)),
        (q.octonion_mul_n, ref.octonion_mul_n, (a8, b8), (a8, b8)),
        (q.octonion_mul_n, ref.octonion_mul_n, (short, b8), (short, b8)),
        (q.octonion_mul_n, ref.octonion_mul_n, (slow, b8), (a8, b8)),
        (q.octonion_norm_n, ref.octonion_norm_n, (slow,), (a8,)),
        (q.e8_norms_squared_n, ref.e8_norms_squared_n, (short,), (short,)),
        (q.geometric_product_n, ref.geometric_product_n, (ga, gb, sig), (ga, gb, sig)),
        (q.geometric_product_n, None, (ga, gb[:-1], [1] * 60), None),
        (q.spectral_flow_batch, ref.spectral_flow_batch, (starts, steps), (starts, steps)),
        (q.spectral_flow_batch, None, (starts + [[0.0, 1.0]], steps), None),
        (q.add_n, None, (x, y[:-1] + ["x"]), None),
    ]

EXPECTED_ERRORS = {
    # Calls whose outcome does not come from a kernel of the reference.
    "capacity": ("fault", "capacity overflow"),
    "pair": ("TypeError", "argument 'starts': 'list' object cannot be converted to 'PyTuple'"),
    "item": ("TypeError", "argument 'b': must be real number, not str"),
}

failures = []
counts = {"ok": 0, "fault": 0, "error": 0}
lock = threading.Lock()
start = threading.Barrier(@THREADS@)

def worker(seed):
    try:
        rounds(seed)
    except BaseException as e:  # a broken thread must fail the run, not vanish
        with lock:
            failures.append((seed, "thread died", repr(e)))

def rounds(seed):
    rng = random.Random(seed)
    start.wait()
    for r in range(ROUNDS):
        for fn, reffn, args, refargs in cases(rng):
            got = outcome(fn, *args)
            if reffn is not None:
                want = outcome(reffn, *refargs)
            elif fn is q.geometric_product_n:
                want = EXPECTED_ERRORS["capacity"]
            elif fn is q.spectral_flow_batch:
                want = EXPECTED_ERRORS["pair"]
            else:
                want = EXPECTED_ERRORS["item"]
            with lock:
                counts[got[0] if got[0] in ("ok", "fault") else "error"] += 1
                if got != want:
                    failures.append((seed, r, fn.__name__, got[:2], want[:2]))

threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(@THREADS@)]
for t in threads:
    t.start()
for t in threads:
    t.join()
# The pool is still whole: one more batch after everything.
assert q.add_n([1.0, 2.0], [3.0, 4.0]) == [4.0, 6.0]
print(json.dumps({"failures": failures[:5], "counts": counts}))
"""


@pytest.mark.parametrize(
    ("threads", "pool", "rounds"),
    [
        (4, "1", 15),  # more callers than workers
        (6, "3", 15),
        (2, "8", 25),  # more workers than the machine may have cores
    ],
)
def test_threads_calling_batch_functions_at_once(run_json, threads, pool, rounds):
    body = THREADS_BODY.replace("@THREADS@", str(threads)).replace("@ROUNDS@", str(rounds))
    code = child("import json\nsys.setswitchinterval(1e-5)\n" + body)
    report, _ = run_json(code, QOR_NUM_THREADS=pool)
    assert report["failures"] == []
    counts = report["counts"]
    per_round = 11
    assert sum(counts.values()) == threads * rounds * per_round
    # Every kind of outcome was exercised, many times.
    assert counts["ok"] >= threads * rounds * 5
    assert counts["fault"] >= threads * rounds * 2
    assert counts["error"] >= threads * rounds * 2


# ---------------------------------------------------------------------------
# Interrupts during a long batch.
#
# A helper process sends SIGINT once it sees the pool's workers running (a
# worker thread of this process in state R), which can only be during the
# long call: the workers sleep between calls. The profile hook and the frame
# the handler interrupts tell where the interrupt was taken.

INTERRUPT_BODY = """
import json, os, signal, subprocess, threading, time

SENDER = r'''
import os, signal, sys, time
pid, main_tid = int(sys.argv[1]), sys.argv[2]

def running_threads():
    found = set()
    for tid in os.listdir(f"/proc/{pid}/task"):
        if tid == main_tid:
            continue
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "R":
                    found.add(tid)
        except OSError:
            pass
    return found

# Threads that run while no call is in progress (a sanitizer runtime's own
# background thread, say) are not the pool's: they are seen here, while the
# caller waits for this script's word, and left out below.
quiet_until = time.monotonic() + 0.2
noise = set()
while time.monotonic() < quiet_until:
    noise |= running_threads()
    time.sleep(0.0005)

def worker_running():
    return bool(running_threads() - noise)

deadline = time.monotonic() + 60
sys.stdout.write("ready\\n"); sys.stdout.flush()
while time.monotonic() < deadline:
    if worker_running():
        os.kill(pid, signal.SIGINT)
        # Still running a while after the signal: the map, and so the call,
        # was in progress when it arrived (idle workers go to sleep within
        # microseconds of a map's end).
        time.sleep(0.002)
        sys.stdout.write("during\\n" if worker_running() else "unsure\\n")
        sys.exit(0)
    time.sleep(0.0005)
sys.exit(1)
'''

MODE = @MODE@
# Dense multivectors over 11 generators: each pair is 4 million terms, so the
# call lasts long enough to be seen running, while its inputs and result stay
# small and convert quickly.
sig = [1, -1, 1, 1, -1, 1, 0, 1, -1, 1, 2]
dim = 1 << len(sig)
pairs = @PAIRS@
a = [[((i * 7 + k * 3) % 11 - 5) / 4.0 for k in range(dim)] for i in range(pairs)]
b = [[((i * 5 + k * 13) % 9 - 4) / 8.0 for k in range(dim)] for i in range(pairs)]

expected = q.geometric_product_n(a, b, sig)  # also starts the pool

events = []
def profile(frame, event, arg):
    if arg is q.geometric_product_n and event in ("c_call", "c_return", "c_exception"):
        events.append((event, time.monotonic()))

# A handler runs at the first bytecode boundary after the signal. If that is
# the start of the profile hook for the call's c_return, the call had already
# returned its result; had the module run the handler itself, the handler
# would run in the calling frame, between c_call and c_return.
def handler(signum, frame):
    if frame.f_code is profile.__code__:
        where = "handler in " + frame.f_locals["event"]
    else:
        where = "handler in " + frame.f_code.co_name
    events.append((where, time.monotonic()))
    if MODE == "raise":
        raise KeyboardInterrupt

signal.signal(signal.SIGINT, handler)
sender = subprocess.Popen([sys.executable, "-c", SENDER, str(os.getpid()),
                           str(threading.get_native_id())],
                          stdout=subprocess.PIPE, text=True)
assert sender.stdout.readline() == "ready\\n"

result = None
interrupted = False
sys.setprofile(profile)
try:
    result = q.geometric_product_n(a, b, sig)
except KeyboardInterrupt:
    interrupted = True
finally:
    sys.setprofile(None)
sent = sender.stdout.readline().strip()
sender.wait()

same = result is not None and ref.hexed(result) == ref.hexed(expected)
after = q.geometric_product_n(a[:3], b[:3], sig)
print(json.dumps({
    "events": [e for e, _ in events],
    "during": sent == "during",
    "interrupted": interrupted,
    "same": same,
    "pool_still_works": ref.hexed(after) == ref.hexed(expected[:3]),
}))
"""


@pytest.mark.parametrize("mode", ["raise", "record"])
def test_interrupt_during_a_long_batch_is_raised_after_it_returns(run_json, mode):
    # A fast machine might finish a call before the helper sees it; the call
    # then grows until the interrupt lands inside it.
    for pairs in (16, 64, 256):
        body = INTERRUPT_BODY.replace("@MODE@", repr(mode)).replace("@PAIRS@", str(pairs))
        report, _ = run_json(child(body), QOR_NUM_THREADS="2")
        if report["during"]:
            break
    else:
        pytest.fail(f"the interrupt never arrived during the call: {report}")
    # The call returned its result, then the interrupt was handled, at the
    # first bytecode after the return (the profile hook's own start).
    if mode == "raise":
        # The KeyboardInterrupt leaves the hook before it records c_return.
        assert report["events"] == ["c_call", "handler in c_return"]
        assert report["interrupted"]
    else:
        assert report["events"] == ["c_call", "handler in c_return", "c_return"]
        assert not report["interrupted"]
        assert report["same"]
    assert report["pool_still_works"]
