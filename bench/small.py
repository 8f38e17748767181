"""Small batches: where handing work to the pool costs more than the work.

A batch call of two or more elements wakes the pool and waits for it; a
batch of one, and every single-item function, runs on the calling thread.
"""

from __future__ import annotations

import statistics
from array import array
from itertools import chain

import numpy as np

import qor_spectral_core as q
import timing

PAIRS = 16  # a batch too small to be worth splitting over many threads
IDLE_SECONDS = 1.0  # long enough for the pool's workers to go to sleep


def _summary(seconds: list[float]) -> dict:
    ordered = sorted(seconds)
    return {
        "median": statistics.median(ordered),
        "p99": timing.percentile(ordered, 0.99),
        "count": len(ordered),
    }


def run(settings: timing.Settings, quick: bool) -> dict:
    rng = np.random.default_rng(PAIRS)
    a, b = (x.tolist() for x in rng.uniform(-1.0, 1.0, size=(2, PAIRS, 8)))

    def batch():
        return q.octonion_mul_n(a, b)

    def singles():
        return [q.octonion_mul(x, y) for x, y in zip(a, b)]

    same = array("d", chain.from_iterable(batch())) == array("d", chain.from_iterable(singles()))
    idle_reps = (1 if quick == "tiny" else 2) if quick else 5
    idle = timing.after_idle([batch, singles], idle_reps, IDLE_SECONDS)

    two, one = [1.0, 2.0], [1.0]
    calls = (100 if quick == "tiny" else 5_000) if quick else 20_000
    lat_two, lat_one = timing.latencies(
        [lambda: q.add_n(two, two), lambda: q.add_n(one, one)], calls
    )
    return {
        "check": "exact" if same else "DIFFERS",
        "tight": {
            "batch": timing.measure(batch, settings).as_dict(),
            "singles": timing.measure(singles, settings).as_dict(),
        },
        "idle": {"batch": _summary(idle[0]), "singles": _summary(idle[1])},
        "handoff": {"add_n_2": _summary(lat_two), "add_n_1": _summary(lat_one)},
    }
