"""Timing: medians of repeated samples with time.perf_counter, after a warm-up.

The garbage collector is off while a sample runs (as in timeit): results of
millions of lists would otherwise trigger collections whose cost depends on
everything else alive in the process, not on the contestant.
"""

from __future__ import annotations

import gc
import statistics
import time
from collections.abc import Callable
from dataclasses import asdict, dataclass


@dataclass(frozen=True)
class Settings:
    repeats: int  # samples per measurement, at most
    budget: float  # seconds one measurement may take, roughly
    min_sample: float  # a sample repeats fast calls until it lasts this long


DEFAULT = Settings(repeats=7, budget=3.0, min_sample=0.02)
QUICK = Settings(repeats=3, budget=0.5, min_sample=0.005)


@dataclass(frozen=True)
class Timing:
    median: float  # seconds per call
    samples: list[float]
    calls_per_sample: int
    # The measurement is its warm-up run alone, because one run already
    # exceeded the budget (and a warm-up matters little at that length).
    warmup_only: bool = False

    def as_dict(self) -> dict:
        return asdict(self)


def timed_call(fn: Callable[[], object], collect: bool = True) -> tuple[float, object]:
    """One call: (seconds, result), with the collector off during the call."""
    if collect:
        gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        result = fn()
        seconds = time.perf_counter() - start
    finally:
        gc.enable()
    return seconds, result


def sample(fn: Callable[[], object], calls: int) -> float:
    """Seconds per call of `calls` calls in a row, the collector off."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        seconds = time.perf_counter() - start
    finally:
        gc.enable()
    return seconds / calls


def measure(fn: Callable[[], object], settings: Settings, warmup: float | None = None) -> Timing:
    """Median seconds per call of fn. `warmup` is the duration of a call
    already made (it then serves as the warm-up)."""
    if warmup is None:
        warmup, _ = timed_call(fn)
    if warmup >= settings.budget:
        return Timing(warmup, [warmup], 1, warmup_only=True)
    calls = max(1, int(settings.min_sample / max(warmup, 1e-9)))
    reps = max(1, min(settings.repeats, int(settings.budget / (warmup * calls))))
    samples = [sample(fn, calls) for _ in range(reps)]
    return Timing(statistics.median(samples), samples, calls)


def percentile(sorted_values: list[float], fraction: float) -> float:
    """Nearest-rank percentile of already sorted values."""
    rank = max(1, round(fraction * len(sorted_values)))
    return sorted_values[rank - 1]


def latencies(fns: list[Callable[[], object]], calls: int) -> list[list[float]]:
    """Each fn timed alone, `calls` times, interleaved so that every fn sees
    the same conditions; seconds per call."""
    out: list[list[float]] = [[] for _ in fns]
    clock = time.perf_counter_ns
    gc.collect()
    gc.disable()
    try:
        for _ in range(calls):
            for fn, times in zip(fns, out):
                start = clock()
                fn()
                times.append((clock() - start) * 1e-9)
    finally:
        gc.enable()
    return out


def after_idle(fns: list[Callable[[], object]], reps: int, idle: float) -> list[list[float]]:
    """Each fn timed once after `idle` seconds of sleep, `reps` times."""
    out: list[list[float]] = [[] for _ in fns]
    for _ in range(reps):
        for fn, times in zip(fns, out):
            gc.collect()
            time.sleep(idle)
            seconds, _ = timed_call(fn, collect=False)
            times.append(seconds)
    return out
