"""Scaling of qor_numpy from one thread to all, on a chosen set of cores.

The pool's size is fixed once per process by QOR_NUM_THREADS, so every
setting runs in a subprocess of its own: pinned to the first C cores of the
bench's affinity set (os.sched_setaffinity, before anything is imported),
with QOR_NUM_THREADS=1 and then =C. Each child rebuilds the same seeded
inputs, times the call and reports its median and a hash of its result,
which must be the same for every setting.

    python bench/scaling.py --cores 2 --cores 15    # standalone
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import subprocess
import sys
from pathlib import Path

THREADS_VARIABLE = "QOR_NUM_THREADS"
HERE = Path(__file__).resolve()


def target_for(cores: int) -> float | None:
    """Efficiency (speed-up / cores) the module is held to on that many cores."""
    if cores == 2:
        return 0.8
    if cores >= 8:
        return 0.6
    return None


def workload_ids(quick: bool) -> list[tuple[str, str]]:
    import workloads as wl

    cl8 = wl.sized(100 if quick else 1_000, quick)
    mul = wl.sized(100_000 if quick else 1_000_000, quick)
    steps = wl.sized(10_000 if quick else 100_000, quick)
    return [
        (f"cl8/{cl8}", f"geometric_product Cl(8) dense, {cl8:,} pairs"),
        (f"octonion_mul/{mul}", f"octonion_mul, {mul:,} pairs"),
        (f"flow/64x{steps}", f"spectral_flow, 64 starts x {steps:,} steps"),
    ]


def _build(wid: str):
    import numpy as np
    import qor_numpy as qn

    import workloads as wl

    kind, size = wid.split("/")
    if kind == "cl8":
        n = int(size)
        A = wl._multivectors("scaling/cl8/a", "dense", n, 8)
        B = wl._multivectors("scaling/cl8/b", "dense", n, 8)
        sig = np.ones(8, dtype=np.int8)
        return lambda: qn.geometric_product(A, B, sig)
    if kind == "octonion_mul":
        A, B = wl._uniform("scaling/octonion_mul", (2, int(size), 8))
        return lambda: qn.octonion_mul(A, B)
    starts, steps = (int(v) for v in size.split("x"))
    xy = wl._rng("scaling/flow").uniform(-2.0, 3.0, size=(starts, 2))
    x0, y0 = np.ascontiguousarray(xy[:, 0]), np.ascontiguousarray(xy[:, 1])
    return lambda: qn.spectral_flow(x0, y0, steps)


def child(wid: str, cpus: list[int], repeats: int, budget: float) -> None:
    os.sched_setaffinity(0, cpus)
    sys.path.insert(0, str(HERE.parent))
    import timing

    fn = _build(wid)
    _, result = timing.timed_call(fn)
    digest = hashlib.sha256(repr(result.shape).encode() + result.tobytes()).hexdigest()
    del result
    settings = timing.Settings(repeats=repeats, budget=budget, min_sample=0.02)
    t = timing.measure(fn, settings)
    print(json.dumps({"median": t.median, "samples": t.samples, "digest": digest}))


def _cpu_list(cores: int) -> list[int]:
    return sorted(os.sched_getaffinity(0))[:cores]


def run_setting(wid: str, cores: int, threads: int, repeats: int, budget: float) -> dict:
    cpus = _cpu_list(cores)
    cmd = [sys.executable, str(HERE), "--child", wid, "--cpus", ",".join(map(str, cpus))]
    cmd += ["--repeats", str(repeats), "--budget", str(budget)]
    env = dict(os.environ, **{THREADS_VARIABLE: str(threads)})
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def core_counts() -> list[int]:
    available = len(os.sched_getaffinity(0))
    return sorted({min(2, available), available})


def run(quick: bool, cores_list: list[int] | None = None, progress=print) -> dict:
    """Per workload and core count: 1-thread and C-thread medians, speed-up,
    efficiency and whether every setting gave the same bits."""
    repeats, budget = ((1, 0.01) if quick == "tiny" else (3, 1.0)) if quick else (5, 3.0)
    cores_list = cores_list or core_counts()
    rows = []
    for wid, label in workload_ids(quick):
        for cores in cores_list:
            one = run_setting(wid, cores, 1, repeats, budget)
            many = run_setting(wid, cores, cores, repeats, budget) if cores > 1 else one
            speedup = one["median"] / many["median"]
            bound = target_for(cores)
            eff = speedup / cores
            rows.append(
                {
                    "id": wid,
                    "label": label,
                    "cores": cores,
                    "cpus": _cpu_list(cores),
                    "t1": one["median"],
                    "tc": many["median"],
                    "speedup": speedup,
                    "efficiency": eff,
                    "target": bound,
                    "status": None if bound is None else ("met" if eff >= bound else "MISSED"),
                    "bits_agree": one["digest"] == many["digest"],
                    "digest": one["digest"],
                }
            )
            progress(
                f"  [scaling] {label}, {cores} cores: {speedup:.2f}x "
                f"({one['median'] * 1e3:.1f} -> {many['median'] * 1e3:.1f} ms)"
            )
    # One workload's bits are the same on every core count too.
    for wid, _ in workload_ids(quick):
        digests = {r["digest"] for r in rows if r["id"] == wid}
        for r in rows:
            if r["id"] == wid:
                r["bits_agree"] = r["bits_agree"] and len(digests) == 1
    return {"rows": rows, "cores": cores_list}


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--child", help=argparse.SUPPRESS)
    p.add_argument("--cpus", help=argparse.SUPPRESS)
    p.add_argument("--repeats", type=int, default=5, help=argparse.SUPPRESS)
    p.add_argument("--budget", type=float, default=3.0, help=argparse.SUPPRESS)
    p.add_argument("--cores", type=int, action="append", help="core counts (default: 2 and all)")
    p.add_argument("--quick", action="store_true")
    args = p.parse_args(argv)
    if args.child:
        child(args.child, [int(c) for c in args.cpus.split(",")], args.repeats, args.budget)
        return 0
    report = run(args.quick, args.cores, progress=lambda s: print(s, file=sys.stderr))
    print(json.dumps(report, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
