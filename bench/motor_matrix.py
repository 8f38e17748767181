"""A motor on a point cloud: PGA.apply's exact sandwich and its matrix route
(via="matrix": the motor's 3 x 4 matrix, then x' = R x + t) beside
numpy-quaternion's rotate_vectors plus the translation, on the same points,
one thread, pinned, the calls interleaved round by round, the best time of
each. numpy-quaternion's column stays empty without the package.

    python bench/motor_matrix.py [--points N] [--rounds R]

bench/compact.py prints the same measurement (measure, print_best) in its run.
"""

from __future__ import annotations

import argparse
import os

# One thread for every library, set before any of them starts its pool.
os.environ["QOR_NUM_THREADS"] = "1"
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = "1"

import time  # noqa: E402

import numpy as np  # noqa: E402

import qor_numpy as qn  # noqa: E402

try:
    import quaternion
except ImportError:  # the peer is optional
    quaternion = None


def best_of(call, best, name):
    start = time.perf_counter()
    call()
    best[name] = min(best.get(name, float("inf")), time.perf_counter() - start)


TARGET = 1.2  # numpy-quaternion / qor_numpy's matrix route, at least


def measure(points, rounds, seed=29):
    """The best seconds of each route on `points` random points and one random
    unit motor, after checking that every route moves them to the same place."""
    pga = qn.PGA()
    rng = np.random.default_rng(seed)
    q = rng.normal(size=4)
    q /= np.linalg.norm(q)
    t = rng.normal(size=3)
    m = pga.motor(q, t)
    x = rng.normal(size=(points, 3))

    calls = {
        "qn sandwich": lambda: pga.apply(m, x),
        "qn matrix": lambda: pga.apply(m, x, via="matrix"),
    }
    if quaternion is not None:
        r = quaternion.from_float_array(q)
        calls["quaternion"] = lambda: quaternion.rotate_vectors(r, x) + t
    results = {name: call() for name, call in calls.items()}
    # Every route moves the points to the same place, up to rounding.
    for name, got in results.items():
        if not np.allclose(got, results["qn sandwich"], rtol=1e-12, atol=1e-12):
            raise SystemExit(f"{name} disagrees with the sandwich")
    best: dict[str, float] = {}
    for _ in range(rounds):
        for name, call in calls.items():
            best_of(call, best, name)
    return best


def print_best(best, points):
    print(f"{points} points, one thread")
    for name, seconds in best.items():
        print(f"{name:>14}  {seconds * 1e3:8.2f} ms  {seconds / points * 1e9:6.2f} ns/point")
    if "quaternion" in best:
        ratio = best["quaternion"] / best["qn matrix"]
        met = "met" if ratio >= TARGET else "not met"
        print(
            f"quaternion / qn matrix {ratio:.2f} (target {TARGET}: {met}), "
            f"quaternion / qn sandwich {best['quaternion'] / best['qn sandwich']:.2f}, "
            f"sandwich / matrix {best['qn sandwich'] / best['qn matrix']:.2f}"
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    print_best(measure(args.points, args.rounds), args.points)


if __name__ == "__main__":
    main()
