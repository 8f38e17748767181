"""One call on one pair: qor_numpy's octonion_mul beside NumPy's own
generalized ufuncs on the same (8,) operands, so that what is compared is the
set-up a call costs. Pinned to one processor, the calls interleaved round by
round, the best time of each; prints ns per call and the ratios.

    python bench/single_call.py [--rounds N]
"""

from __future__ import annotations

import argparse
import os

# One thread for every library, set before any of them starts its pool.
os.environ["QOR_NUM_THREADS"] = "1"
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = "1"

import timeit  # noqa: E402

import numpy as np  # noqa: E402

import qor_numpy as qn  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--number", type=int, default=20_000)
    args = parser.parse_args()
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    rng = np.random.default_rng(8)
    a, b = rng.uniform(-1.0, 1.0, size=(2, 8))
    calls = {
        "qn.octonion_mul": lambda: qn.octonion_mul(a, b),
        "np.vecdot": lambda: np.vecdot(a, b),
        "np.matmul": lambda: np.matmul(a, b),
    }
    best = dict.fromkeys(calls, float("inf"))
    for _ in range(args.rounds):
        for name, call in calls.items():
            seconds = min(timeit.repeat(call, number=args.number, repeat=3)) / args.number
            best[name] = min(best[name], seconds * 1e9)
    ours = best["qn.octonion_mul"]
    for name, ns in best.items():
        print(f"{name:>16}  {ns:8.1f} ns")
    print(f"ratio to np.vecdot {ours / best['np.vecdot']:.3f}, to np.matmul {ours / best['np.matmul']:.3f}")


if __name__ == "__main__":
    main()
