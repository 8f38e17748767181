"""N Python threads each calling qor_numpy on small batches, on a build with
the interpreter lock beside a free-threaded one, in one run.

    python bench/free_threading.py                       # .venv-3.14 and .venv-3.14t
    python bench/free_threading.py --gil PY --free PY    # any two interpreters
    python bench/free_threading.py --calls 1000          # fewer calls per thread

Each interpreter runs this file as a child (`--child`): for 1, 2, 4 and 8
threads, every thread makes the same number of calls of octonion_mul,
geometric_product and spectral_flow_step on batches of 16 (small enough to
run on the calling thread: the pool is not used); the child reports calls
per second over the wall time from the threads' start to the last one's end,
the best of a few repeats. The free-threaded child runs with PYTHON_GIL=0.
The table shows each build's rate, its scaling over one thread, and the
free-threaded build's rate over the other's. Every thread's results are
compared bit for bit with a serial run's first; a difference exits 1.

A measurement, not a test: the ratios depend on the machine's free cores.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
THREAD_COUNTS = (1, 2, 4, 8)
REPEATS = 3


def child(calls: int) -> dict:
    import numpy as np
    import qor_numpy as qn

    rng = np.random.default_rng(1)
    a8, b8 = rng.standard_normal((2, 16, 8))
    a16, b16 = rng.standard_normal((2, 16, 16))
    sig = np.array([1, 1, -1, 0], dtype=np.int8)
    x, y = rng.standard_normal((2, 16))

    def work():
        return (
            qn.octonion_mul(a8, b8).tobytes()
            + qn.geometric_product(a16, b16, sig).tobytes()
            + b"".join(v.tobytes() for v in qn.spectral_flow_step(x, y))
        )

    want = work()
    mismatches = []
    rates = {}
    for n in THREAD_COUNTS:
        best = 0.0
        for _ in range(REPEATS):
            barrier = threading.Barrier(n + 1)

            def run():
                barrier.wait()
                for _ in range(calls):
                    if work() != want:
                        mismatches.append(n)
                        return

            threads = [threading.Thread(target=run) for _ in range(n)]
            for t in threads:
                t.start()
            barrier.wait()
            start = time.perf_counter()
            for t in threads:
                t.join()
            elapsed = time.perf_counter() - start
            best = max(best, 3 * n * calls / elapsed)
        rates[str(n)] = best
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    return {
        "python": sys.version.split()[0],
        "gil": gil,
        "rates": rates,
        "mismatches": sorted(set(mismatches)),
    }


def measure(python: str, calls: int, free: bool) -> dict:
    env = dict(os.environ)
    if free:
        env["PYTHON_GIL"] = "0"
    done = subprocess.run(
        [python, "-P", __file__, "--child", "--calls", str(calls)],
        env=env, capture_output=True, text=True, check=False,
    )
    if done.returncode != 0:
        sys.exit(f"free_threading: {python} failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.splitlines()[-1])


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gil", default=str(ROOT / ".venv-3.14" / "bin" / "python"),
                        help="interpreter with the lock (default: .venv-3.14's)")
    parser.add_argument("--free", default=str(ROOT / ".venv-3.14t" / "bin" / "python"),
                        help="free-threaded interpreter (default: .venv-3.14t's)")
    parser.add_argument("--calls", type=int, default=10000, help="calls of each function per thread")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        print(json.dumps(child(args.calls)))
        return 0

    with_lock = measure(args.gil, args.calls, free=False)
    without = measure(args.free, args.calls, free=True)
    print(f"calls/s of N threads, {args.calls} calls of 3 functions per thread, batches of 16; "
          f"{len(os.sched_getaffinity(0))} CPUs")
    print(f"  lock:  CPython {with_lock['python']} (lock {'on' if with_lock['gil'] else 'off'})")
    print(f"  free:  CPython {without['python']} (lock {'on' if without['gil'] else 'off'})")
    print(f"{'N':>3} {'lock calls/s':>13} {'x of N=1':>9} {'free calls/s':>13} {'x of N=1':>9} {'free/lock':>10}")
    for n in map(str, THREAD_COUNTS):
        g, f = with_lock["rates"][n], without["rates"][n]
        print(f"{n:>3} {g:13.0f} {g / with_lock['rates']['1']:9.2f} "
              f"{f:13.0f} {f / without['rates']['1']:9.2f} {f / g:10.2f}")
    bad = with_lock["mismatches"] + without["mismatches"]
    if bad:
        print(f"free_threading: results differed from the serial run's at N = {bad}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
