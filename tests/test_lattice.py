"""Lattice constants and batch squared norms: values, types and the order of additions."""

import math
import random

import pytest

import reference as ref
from reference import hexed
from support import outcome

pytestmark = pytest.mark.concurrency

NAN = float("nan")
INF = float("inf")
T = 2.0**-27  # T * T = 2**-54 is a quarter ulp of 1.0: lost alone, kept when four add up first

CONSTANTS = [
    pytest.param("e8_min_norm_squared", 0x4000000000000000, id="e8"),
    pytest.param("leech_min_norm_squared", 0x4010000000000000, id="leech"),
]

# points -> e8_norms_squared_n(points)
DOCUMENTED = [
    pytest.param([], [], id="empty-batch"),
    pytest.param([[]], [-0.0], id="empty-point"),
    pytest.param([[0.0, -0.0]], [0.0], id="zeros-give-plus-zero"),
    pytest.param([[-0.0]], [0.0], id="neg-zero-squares-to-plus-zero"),
    pytest.param([[3.0, 4.0]], [25.0], id="3-4"),
    pytest.param(
        [[1, 1, 0, 0, 0, 0, 0, 0], [0.5] * 8, [-1, 0, 0, 0, 0, 0, 0, 1]],
        [2.0] * 3,
        id="e8-minimal-vectors",
    ),
    pytest.param([[1.0], [1.0, 2.0, 2.0], []], [1.0, 9.0, -0.0], id="mixed-dimensions"),
    pytest.param([[1.0, T, T, T, T]], [1.0], id="order-one-first"),
    pytest.param([[T, T, T, T, 1.0]], [1.0000000000000002], id="order-one-last"),
    pytest.param([[1e200], [1e-200]], [INF, 0.0], id="no-scaling"),
    pytest.param(
        [[1.0, NAN], [INF], [INF, NAN], [-INF, 2.0]], [NAN, INF, NAN, INF], id="nan-and-inf"
    ),
    pytest.param(
        [[5e-324], [1e-160], [-1e-160, 5e-324]], [0.0, 1e-320, 1e-320], id="subnormal-results-kept"
    ),
]


def test_reference_order_example_is_sensitive():
    # The two orders differ only because the sum is sequential; a sorted or
    # pairwise sum would give the same for both.
    assert math.fsum([T * T] * 4 + [1.0]).hex() == (1.0 + 2.0**-52).hex()
    assert ref.norm_squared([1.0, T, T, T, T]).hex() == "0x1.0000000000000p+0"


@pytest.mark.parametrize("name, bits", CONSTANTS)
def test_constants(impl, name, bits):
    value = getattr(impl, name)()
    assert type(value) is float
    assert ref.bits_of(value) == bits
    # Calling with empty argument collections is calling with none.
    no_args, no_kwargs = (), {}
    assert getattr(impl, name)(*no_args, **no_kwargs).hex() == value.hex()


@pytest.mark.parametrize("points, expected", DOCUMENTED)
def test_documented_examples(impl, points, expected):
    assert hexed(impl.e8_norms_squared_n(points)) == hexed(expected)


@pytest.mark.parametrize("seed", [31, 32, 33])
def test_norms_match_reference(q, random_double, seed):
    rng = random.Random(seed)
    points = [[random_double(rng, 0.2) for _ in range(rng.randint(0, 30))] for _ in range(500)]
    assert outcome(q.e8_norms_squared_n, points) == outcome(ref.e8_norms_squared_n, points)
    for p in points[:40]:
        assert hexed(q.e8_norms_squared_n([p])) == hexed(ref.e8_norms_squared_n([p])), p
    # The octonion norm is the square root of the same sequential sum.
    roots = [math.sqrt(s) for s in q.e8_norms_squared_n(points)]
    assert hexed(q.octonion_norm_n(points)) == hexed(roots)


def test_large_batch_keeps_point_order(q):
    points = [[float(i), 0.5, -float(i % 7)] for i in range(20000)]
    assert hexed(q.e8_norms_squared_n(points)) == hexed(ref.e8_norms_squared_n(points))
