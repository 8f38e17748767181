"""add_n: element-wise sums, pairing up to the shorter vector, in input order."""

import random
import struct

import pytest

import reference as ref
from reference import hexed

pytestmark = pytest.mark.concurrency

NAN = float("nan")
INF = float("inf")
DBL_MAX = 1.7976931348623157e308
ONE_PLUS_ULP = 1.0000000000000002

# (a, b) -> add_n(a, b)
DOCUMENTED = [
    pytest.param([], [], [], id="empty"),
    pytest.param([1.0], [], [], id="right-empty"),
    pytest.param([], [1.0], [], id="left-empty"),
    pytest.param([1.0, 2.0, 3.0], [10.0], [11.0], id="right-shorter"),
    pytest.param([1.0], [2.0, 3.0], [3.0], id="left-shorter"),
    pytest.param([-0.0], [-0.0], [-0.0], id="neg-zero-plus-neg-zero"),
    pytest.param([0.0, -0.0], [-0.0, 0.0], [0.0, 0.0], id="mixed-zeros"),
    pytest.param([INF, -INF], [-INF, INF], [NAN, NAN], id="inf-minus-inf"),
    pytest.param([DBL_MAX, -DBL_MAX], [DBL_MAX, -DBL_MAX], [INF, -INF], id="overflow"),
    pytest.param([NAN, 1.0], [1.0, NAN], [NAN, NAN], id="nan-either-side"),
    pytest.param(
        [1.0, ONE_PLUS_ULP], [2.0**-53, 2.0**-53], [1.0, 1.0 + 2.0**-51], id="ties-to-even"
    ),
    pytest.param(
        [5e-324, 2.2250738585072014e-308],
        [5e-324, -5e-324],
        [1e-323, 2.225073858507201e-308],
        id="subnormals",
    ),
    pytest.param([1.5, -2.0], [-1.5, 0.25], [0.0, -1.75], id="exact-cancellation-is-plus-zero"),
]


@pytest.mark.parametrize("a, b, expected", DOCUMENTED)
def test_documented_examples(impl, a, b, expected):
    assert hexed(impl.add_n(a, b)) == hexed(expected)
    assert hexed(impl.add_n(b, a)) == hexed(expected)  # addition commutes, NaN aside


@pytest.mark.parametrize(
    "seed, length", [(41, 1), (42, 7), (43, 1000), (44, 10_000), (45, 100_003)]
)
def test_sums_match_reference_in_order(q, random_double, seed, length):
    rng = random.Random(seed)
    a = [random_double(rng) for _ in range(length)]
    b = [random_double(rng) for _ in range(length + rng.randint(-3, 3))]
    got = q.add_n(a, b)
    assert hexed(got) == hexed(ref.add(a, b))


def test_large_sum_is_in_index_order(q):
    # Distinct, exactly representable results: a misplaced slot cannot cancel out.
    n = 10_000
    got = q.add_n([float(i) for i in range(n)], [0.5] * n)
    assert struct.pack(f"<{n}d", *got) == struct.pack(f"<{n}d", *(i + 0.5 for i in range(n)))
