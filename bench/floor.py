"""The floor: CPython's own C code doing the object work the module must do
anyway, reading the input floats into doubles and creating the result
objects, with no arithmetic at all. No Python-list-in, list-out function can
be faster than this; how close the module comes says how much its binding
and conversion cost on top.

Each `*_floor` takes the inputs and the result as flat doubles (prepared
before timing) and returns the callable that is timed.
"""

from __future__ import annotations

import itertools
from array import array
from collections.abc import Callable, Sequence


def flat_doubles(result) -> array:
    """A result of floats, lists of floats or lists of lists of 2-tuples as
    one array of doubles in order."""
    if not result:
        return array("d")
    first = result[0]
    if isinstance(first, float):
        return array("d", result)
    chain = itertools.chain.from_iterable
    if first and isinstance(first[0], tuple):
        return array("d", chain(chain(result)))
    return array("d", chain(result))


def vector_floor(inputs: Sequence[list[float]], result: array) -> Callable[[], list]:
    """Vectors in, one list of floats out (add_n)."""

    def run():
        for v in inputs:
            array("d", v)
        return result.tolist()

    return run


def batch_floor(
    batches: Sequence[Sequence[list[float]]], result: array, row: int | None
) -> Callable[[], list]:
    """Batches of vectors in; a list of floats out, or (with `row`) a list of
    lists of `row` floats."""

    def run():
        for batch in batches:
            for v in batch:
                array("d", v)
        flat = result.tolist()
        if row is None:
            return flat
        return [flat[i : i + row] for i in range(0, len(flat), row)]

    return run


def rows_floor(result: array, row: int) -> Callable[[], list]:
    """Only the result: a list of lists of `row` floats (inputs are buffers)."""

    def run():
        flat = result.tolist()
        return [flat[i : i + row] for i in range(0, len(flat), row)]

    return run


def trajectories_floor(
    starts: Sequence[tuple[float, float]], result: array, n_starts: int
) -> Callable[[], list]:
    """Point pairs in; one list of 2-tuples per start out."""
    length = len(result) // (2 * n_starts) if n_starts else 0
    # Per trajectory, its x and its y doubles, as separate arrays.
    xs = [result[2 * i * length : 2 * (i + 1) * length : 2] for i in range(n_starts)]
    ys = [result[2 * i * length + 1 : 2 * (i + 1) * length : 2] for i in range(n_starts)]

    def run():
        array("d", itertools.chain.from_iterable(starts))
        return [list(zip(x.tolist(), y.tolist())) for x, y in zip(xs, ys)]

    return run
