"""Hand-off to the pool at several thread counts: a hot loop of small batches
against the same work as single calls, the 2-element add_n round trip, what
an idle pool costs, and the first call after idleness.

The pool's size is fixed once per process, so every setting is a subprocess
with QOR_NUM_THREADS=T on all the cores of this process's affinity set (T =
1, 2, 4 and all of them), and one more on a single core with T = 1, where the
calling thread and the worker share it. In each child:

- hot loop: octonion_mul_n on 16 pairs against 16 calls of octonion_mul, in
  alternating chunks of 400 iterations; the ratio is the median of the
  chunks' batch/singles ratios (target: at most 1, the batch no slower);
- add_n of 2 elements (on the pool) and of 1 (on the calling thread), timed
  one call at a time, interleaved; median and p99 (target: the 2-element
  median under 2 us);
- idle: the process's CPU time (user + system, getrusage) across a 1 s sleep
  right after a hot loop: what the workers burn while the pool has no work;
- cold: one octonion_mul_n call after each of several sleeps; median and p99.

    python bench/handoff.py                    # T = 1, 2, 4, all; and T = 1 on one core
    python bench/handoff.py --threads 2 --threads 4 --repeat 3
    python bench/handoff.py --pinned           # each T on the first T cores
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve()
THREADS_VARIABLE = "QOR_NUM_THREADS"
PAIRS = 16
CHUNK = 400
HANDOFF_TARGET = 2e-6  # seconds, median of the 2-element add_n


def _cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def child(cpus: list[int], quick: bool) -> None:
    os.sched_setaffinity(0, cpus)
    sys.path.insert(0, str(HERE.parent))
    import numpy as np

    import qor_spectral_core as q
    import timing

    rng = np.random.default_rng(PAIRS)
    a, b = (x.tolist() for x in rng.uniform(-1.0, 1.0, size=(2, PAIRS, 8)))
    mul, mul_n = q.octonion_mul, q.octonion_mul_n

    def batch():
        mul_n(a, b)

    def singles():
        for x, y in zip(a, b):
            mul(x, y)

    def chunk(fn) -> float:
        start = time.perf_counter()
        for _ in range(CHUNK):
            fn()
        return (time.perf_counter() - start) / CHUNK

    batch()
    singles()
    batches, single, ratios = [], [], []
    for _ in range(8 if quick else 25):
        tb, ts = chunk(batch), chunk(singles)
        batches.append(tb)
        single.append(ts)
        ratios.append(tb / ts)

    two, one = [1.0, 2.0], [1.0]
    lat_two, lat_one = timing.latencies(
        [lambda: q.add_n(two, two), lambda: q.add_n(one, one)], 5_000 if quick else 20_000
    )

    for _ in range(200):
        batch()
    before = _cpu_seconds()
    time.sleep(1.0)
    idle_cpu = _cpu_seconds() - before

    cold = []
    for _ in range(8 if quick else 30):
        time.sleep(0.25)
        start = time.perf_counter()
        batch()
        cold.append(time.perf_counter() - start)

    def summary(values):
        ordered = sorted(values)
        return {"median": statistics.median(ordered), "p99": timing.percentile(ordered, 0.99)}

    print(
        json.dumps(
            {
                "threads": int(os.environ[THREADS_VARIABLE]),
                "batch": statistics.median(batches),
                "singles": statistics.median(single),
                "ratio": statistics.median(ratios),
                "add_n_2": summary(lat_two),
                "add_n_1": summary(lat_one),
                "idle_cpu": idle_cpu,
                "cold": summary(cold),
            }
        )
    )


def run_setting(threads: int, cores: int, available: list[int], quick: bool) -> dict:
    cpus = available[:cores]
    env = dict(os.environ, **{THREADS_VARIABLE: str(threads)})
    done = subprocess.run(
        [sys.executable, str(HERE), "--child", ",".join(map(str, cpus))]
        + (["--quick"] if quick else []),
        env=env,
        capture_output=True,
        text=True,
        timeout=900,
    )
    if done.returncode != 0:
        raise RuntimeError(f"child with T={threads} on {cores} cores failed:\n{done.stderr}")
    row = json.loads(done.stdout.strip().splitlines()[-1])
    row["cores"] = cores
    return row


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, action="append", help="a setting of T (repeatable)")
    parser.add_argument(
        "--pinned", action="store_true", help="run each T on the first T cores, not on all"
    )
    parser.add_argument("--repeat", type=int, default=1, help="runs of every setting")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json", type=Path, help="write the rows here")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        child([int(c) for c in args.child.split(",")], args.quick)
        return
    available = sorted(os.sched_getaffinity(0))
    everything = len(available)
    counts = args.threads or sorted({1, 2, 4, everything} & set(range(1, everything + 1)))
    settings = [(t, min(t, everything) if args.pinned else everything) for t in counts]
    if not args.threads and not args.pinned and everything > 1:
        settings.append((1, 1))
    rows = []
    header = (
        f"{'T':>3} {'cores':>5} {'batch':>9} {'singles':>9} {'batch/singles':>13} "
        f"{'add_n 2: median / p99':>22} {'add_n 1':>8} {'idle 1 s CPU':>12} "
        f"{'cold: median / p99':>19}  targets"
    )
    print(header)
    for _ in range(args.repeat):
        for threads, cores in settings:
            r = run_setting(threads, cores, available, args.quick)
            rows.append(r)
            ok_ratio = "met" if r["ratio"] <= 1.0 else "NOT MET"
            ok_handoff = "met" if r["add_n_2"]["median"] < HANDOFF_TARGET else "NOT MET"
            print(
                f"{threads:>3} {cores:>5} {r['batch'] * 1e6:>7.2f}us {r['singles'] * 1e6:>7.2f}us "
                f"{r['ratio']:>13.2f} "
                f"{r['add_n_2']['median'] * 1e6:>10.2f} / {r['add_n_2']['p99'] * 1e6:>6.2f} us "
                f"{r['add_n_1']['median'] * 1e6:>6.2f}us {r['idle_cpu'] * 1e3:>9.2f} ms "
                f"{r['cold']['median'] * 1e6:>8.0f} / {r['cold']['p99'] * 1e6:>5.0f} us  "
                f"ratio<=1 {ok_ratio}, hand-off<2us {ok_handoff}",
                flush=True,
            )
    print(
        "(batch/singles: median over chunks of one run, octonion_mul_n of 16 pairs against "
        "16 octonion_mul calls; idle: process CPU time across a 1 s sleep; each row a "
        "subprocess with QOR_NUM_THREADS=T on the first `cores` cores)"
    )
    if args.json:
        args.json.write_text(json.dumps(rows, indent=1))


if __name__ == "__main__":
    main()
