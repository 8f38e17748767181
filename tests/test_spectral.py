"""Spectral flow: the map, its floor and mirror rules, trajectories and their size limit."""

import math
import random

import pytest

import reference as ref
from reference import CAPACITY_OVERFLOW, hexed
from support import outcome

pytestmark = pytest.mark.concurrency

NAN = float("nan")
INF = float("inf")
LIMIT = ref.EXP_INPUT_LIMIT
FLOOR = ref.LOG_INPUT_FLOOR
ABOVE_LIMIT = math.nextafter(LIMIT, INF)
BELOW_NEG_FLOOR = math.nextafter(-FLOOR, -INF)

# The first n_steps whose trajectory (16 bytes a pair) exceeds the largest allocation.
CAPACITY_LIMIT = 576460752303423487
U64_MAX = 2**64 - 1


def ok(value):
    return ("ok", hexed(value))


# (x, y) -> (x', y') as the module defines one step.
DOCUMENTED_STEPS = [
    pytest.param(0.0, 1.0, (1.0, 1.0), id="first-step"),
    pytest.param(0.0, 0.0, (1e-300, 691.7755278982137), id="y=+0-floor"),
    pytest.param(0.0, -0.0, (1e-300, 691.7755278982137), id="y=-0-floor"),
    pytest.param(0.0, -FLOOR, (1e-300, 691.7755278982137), id="y=-floor-floor"),
    pytest.param(0.0, -5e-324, (1e-300, 691.7755278982137), id="y=-subnormal-floor"),
    pytest.param(
        0.0,
        BELOW_NEG_FLOOR,
        (-BELOW_NEG_FLOOR, 1.0 - math.log(-BELOW_NEG_FLOOR)),
        id="y<-floor-mirrored",
    ),
    pytest.param(0.0, -1.0, (1.0, 1.0), id="y=-1-mirrored"),
    pytest.param(0.0, 1e-310, (1e-310, 714.8013788281542), id="positive-subnormal-kept"),
    pytest.param(0.0, 5e-324, (5e-324, 1.0 - math.log(5e-324)), id="smallest-subnormal-kept"),
    pytest.param(709.78, 1.0, (1.0, 1.7928227943945155e308), id="x=limit-not-replaced"),
    pytest.param(ABOVE_LIMIT, 1.0, (1.0, math.exp(math.log(ABOVE_LIMIT))), id="x>limit-jump"),
    pytest.param(1000.0, 1.0, (1.0, 999.9999999999998), id="x=1000-exp-ln"),
    pytest.param(-INF, 1.0, (1.0, 0.0), id="x=-inf"),
    pytest.param(INF, 2.0, (2.0, INF), id="x=+inf"),
    pytest.param(INF, INF, (INF, NAN), id="x=+inf-y=+inf"),
    pytest.param(INF, -INF, (INF, NAN), id="x=+inf-y=-inf"),
    pytest.param(3.0, INF, (INF, -INF), id="y=+inf"),
    pytest.param(3.0, -INF, (INF, -INF), id="y=-inf-mirrored"),
    pytest.param(NAN, 2.0, (2.0, NAN), id="x=nan"),
    pytest.param(NAN, -1.0, (1.0, NAN), id="x=nan-y-mirrored"),
    pytest.param(1.0, NAN, (NAN, NAN), id="y=nan"),
    pytest.param(-745.0, 1.0, (1.0, 5e-324), id="exp-underflows-to-subnormal"),
    pytest.param(-746.0, 1.0, (1.0, 0.0), id="exp-underflows-to-zero"),
]

DOCUMENTED_TRAJECTORIES = [
    pytest.param(
        0.0,
        1.0,
        3,
        [(0.0, 1.0), (1.0, 1.0), (1.0, 2.718281828459045), (2.718281828459045, 1.718281828459045)],
        id="first-values",
    ),
    pytest.param(0.0, 1.0, 0, [(0.0, 1.0)], id="zero-steps"),
    pytest.param(-0.0, -0.0, 0, [(-0.0, -0.0)], id="zero-steps-y<=0-kept"),
    pytest.param(1000.0, -3.0, 0, [(1000.0, -3.0)], id="zero-steps-x>limit-kept"),
    pytest.param(NAN, NAN, 0, [(NAN, NAN)], id="zero-steps-nan-kept"),
    pytest.param(
        NAN,
        1.0,
        4,
        [(NAN, 1.0), (1.0, NAN), (NAN, NAN), (NAN, NAN), (NAN, NAN)],
        id="nan-x-never-cleared",
    ),
    pytest.param(2.0, NAN, 2, [(2.0, NAN), (NAN, NAN), (NAN, NAN)], id="nan-y-never-cleared"),
    pytest.param(INF, INF, 3, [(INF, INF), (INF, NAN), (NAN, NAN), (NAN, NAN)], id="inf-inf"),
    pytest.param(0.0, 0.0, 1, [(0.0, 0.0), (1e-300, 691.7755278982137)], id="floor-start"),
]


def test_reference_keeps_c_semantics_of_exp_and_log():
    assert [ref.c_exp(v).hex() for v in (-INF, INF, 1e6, 0.0)] == [
        "0x0.0p+0",
        "inf",
        "inf",
        "0x1.0000000000000p+0",
    ]
    assert math.isnan(ref.c_exp(NAN))
    assert [ref.c_log(v).hex() for v in (INF, 0.0, -0.0, 1.0)] == [
        "inf",
        "-inf",
        "-inf",
        "0x0.0p+0",
    ]
    assert math.isnan(ref.c_log(NAN)) and math.isnan(ref.c_log(-1.0))
    # The limit keeps exp finite for every finite x, also right at it.
    assert math.isfinite(ref.c_exp(LIMIT)) and LIMIT < math.log(1.7976931348623157e308)


def test_reference_capacity_limit():
    assert ref.TRAJECTORY_CAPACITY_LIMIT == CAPACITY_LIMIT


@pytest.mark.parametrize("x, y, expected", DOCUMENTED_STEPS)
def test_documented_steps(impl, x, y, expected):
    assert hexed(impl.spectral_flow_step(x, y)) == hexed(expected)
    # The same step is element 1 of a trajectory and of a batch of one.
    assert hexed(impl.spectral_flow_n(x, y, 1)) == hexed([(x, y), expected])
    assert hexed(impl.spectral_flow_batch([(x, y)], 1)) == hexed([[(x, y), expected]])


@pytest.mark.parametrize("x0, y0, n_steps, expected", DOCUMENTED_TRAJECTORIES)
def test_documented_trajectories(impl, x0, y0, n_steps, expected):
    assert hexed(impl.spectral_flow_n(x0, y0, n_steps)) == hexed(expected)


def test_documented_batch(impl):
    got = impl.spectral_flow_batch([(0.0, 1.0), (0.0, 0.0)], 1)
    expected = [[(0.0, 1.0), (1.0, 1.0)], [(0.0, 0.0), (1e-300, 691.7755278982137)]]
    assert hexed(got) == hexed(expected)


@pytest.mark.parametrize("n_steps", [CAPACITY_LIMIT, CAPACITY_LIMIT + 1, 2**63, U64_MAX])
@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda q, n: q.spectral_flow_n(0.0, 1.0, n), id="single"),
        pytest.param(lambda q, n: q.spectral_flow_batch([(0.0, 1.0)], n), id="batch-of-one"),
        pytest.param(lambda q, n: q.spectral_flow_batch([(0.0, 1.0)] * 4, n), id="batch-of-four"),
    ],
)
def test_trajectory_over_capacity_fails(impl, call, n_steps):
    assert outcome(call, impl, n_steps) == ("fault", CAPACITY_OVERFLOW)


@pytest.mark.parametrize("n_steps", [0, 7, CAPACITY_LIMIT, U64_MAX])
def test_empty_batch_has_no_size_limit(impl, n_steps):
    assert impl.spectral_flow_batch([], n_steps) == []


def _overcommit_always():
    try:
        with open("/proc/sys/vm/overcommit_memory") as f:
            return f.read().strip() == "1"
    except OSError:
        return False


@pytest.mark.parametrize(
    "n_steps",
    [
        # 2**63 - 16 bytes: just inside the size limit, so not a capacity overflow,
        # but more than any address space holds.
        CAPACITY_LIMIT - 1,
        pytest.param(
            2**40,
            marks=pytest.mark.skipif(
                _overcommit_always(), reason="16 TiB may be granted when overcommit is unlimited"
            ),
        ),
    ],
)
@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda q, n: q.spectral_flow_n(0.0, 1.0, n), id="single"),
        pytest.param(lambda q, n: q.spectral_flow_batch([(0.0, 1.0)], n), id="batch-of-one"),
    ],
)
@pytest.mark.allocator
def test_trajectory_storage_not_available_is_memory_error(q, call, n_steps):
    with pytest.raises(MemoryError):
        call(q, n_steps)
    # Nothing of the failed call remains in the way of the next one.
    assert hexed(q.spectral_flow_n(0.0, 1.0, 1)) == hexed([(0.0, 1.0), (1.0, 1.0)])


def random_coordinate(rng):
    roll = rng.random()
    if roll < 0.25:
        return rng.choice(
            (
                0.0,
                -0.0,
                NAN,
                INF,
                -INF,
                LIMIT,
                ABOVE_LIMIT,
                1000.0,
                FLOOR,
                -FLOOR,
                BELOW_NEG_FLOOR,
                1e-310,
                -1e-310,
                5e-324,
                -5e-324,
                1.0,
                -1.0,
            )
        )
    if roll < 0.55:
        return rng.uniform(-20.0, 20.0)
    if roll < 0.7:
        return rng.uniform(700.0, 720.0)  # both sides of the jump
    return rng.choice((1.0, -1.0)) * 2.0 ** rng.uniform(-1074.0, 1023.9)


@pytest.mark.parametrize("seed", [21, 22, 23])
def test_flow_matches_reference(q, seed):
    rng = random.Random(seed)
    starts = [(random_coordinate(rng), random_coordinate(rng)) for _ in range(300)]
    steps = [(x, y, ref.phi(x, y), q.spectral_flow_step(x, y)) for x, y in starts]
    bad = [s for s in steps if hexed(s[2]) != hexed(s[3])]
    assert not bad, bad[:3]

    n_steps = [rng.randint(0, 25) for _ in starts]
    bad = [
        (x, y, n)
        for (x, y), n in zip(starts, n_steps)
        if hexed(q.spectral_flow_n(x, y, n)) != hexed(ref.trajectory(x, y, n))
    ]
    assert not bad, bad[:3]

    # A batch equals the single trajectory of each of its starts.
    shared = rng.randint(5, 40)
    batch = q.spectral_flow_batch(starts, shared)
    assert hexed(batch) == hexed([q.spectral_flow_n(x, y, shared) for x, y in starts])
    assert hexed(batch) == hexed(ref.spectral_flow_batch(starts, shared))


def test_long_trajectories_in_a_batch(q):
    # Long enough that each start is stepped on a worker for a while.
    starts = [(0.1 * i, 1.0 - 0.05 * i) for i in range(40)]
    got = q.spectral_flow_batch(starts, 2000)
    assert hexed(got) == hexed(ref.spectral_flow_batch(starts, 2000))
