"""Octonion product and norm: the table, read order, zero skips and bounds failures."""

import random
from fractions import Fraction

import pytest

import reference as ref
from reference import bounds_message, hexed
from support import outcome

pytestmark = pytest.mark.concurrency

NAN = float("nan")
INF = float("inf")


def e(i, scale=1.0):
    v = [0.0] * 8
    v[i] = scale
    return v


def ok(value):
    return ("ok", hexed(value))


def failed(length, index):
    return ("fault", bounds_message(length, index))


X_WITH_ZEROS = [1.5, -0.0, -2.0, 0.0, 3.25, -0.0, 7.0, -1e-300]

# (function, arguments, outcome) as the module defines them.
DOCUMENTED = [
    pytest.param("octonion_mul", (e(1), e(2)), ok(e(4)), id="e1*e2=e4"),
    pytest.param("octonion_mul", (e(2), e(1)), ok(e(4, -1.0)), id="e2*e1=-e4"),
    pytest.param(
        "octonion_mul",
        (e(0), X_WITH_ZEROS),
        ok([abs(v) if v == 0 else v for v in X_WITH_ZEROS]),
        id="e0*x=x,-0.0->+0.0",
    ),
    pytest.param(
        "octonion_mul",
        (X_WITH_ZEROS, e(0)),
        ok([abs(v) if v == 0 else v for v in X_WITH_ZEROS]),
        id="x*e0=x,-0.0->+0.0",
    ),
    pytest.param("octonion_mul", (e(0, NAN), e(0)), ok(e(0, NAN)), id="zero-shields-nan"),
    pytest.param("octonion_mul", (e(0, INF), e(1)), ok(e(1, INF)), id="zero-shields-inf"),
    pytest.param("octonion_mul", (e(0, 1e-200), e(0, -1e-200)), ok([0.0] * 8), id="underflow->+0"),
    pytest.param("octonion_mul", ([-0.0] * 8, []), ok([0.0] * 8), id="neg-zeros-skip-b"),
    pytest.param("octonion_mul", ([0.0] * 8, []), ok([0.0] * 8), id="zeros-times-empty"),
    pytest.param(
        "octonion_mul",
        ([1, 2, 3, 4, 5, 6, 7, 8, 9, 10], [8, 7, 6, 5, 4, 3, 2, 1, -1, -2]),
        ok(ref.octonion_mul([1, 2, 3, 4, 5, 6, 7, 8], [8, 7, 6, 5, 4, 3, 2, 1])),
        id="extra-components-ignored",
    ),
    pytest.param("octonion_mul", ([1.0], [1.0] * 8), failed(1, 1), id="short-a"),
    pytest.param("octonion_mul", (e(0), [1.0, 2.0, 3.0]), failed(3, 3), id="short-b"),
    pytest.param("octonion_mul", ([], [1.0] * 8), failed(0, 0), id="empty-a"),
    pytest.param("octonion_mul", ([], []), failed(0, 0), id="empty-a-empty-b"),
    pytest.param("octonion_mul", ([0.0, 0.0, 0.0], []), failed(3, 3), id="zero-short-a-fails-on-a"),
    pytest.param("octonion_mul", ([0.0, NAN], [1.0]), failed(1, 1), id="nan-reads-b"),
    pytest.param(
        "octonion_mul_n",
        ([e(1), e(2), e(3)], [e(2)] * 5),
        ok([e(4), e(0, -1.0), e(5, -1.0)]),
        id="batch-3-of-5",
    ),
    pytest.param("octonion_mul_n", ([], [e(1)]), ok([]), id="batch-empty-left"),
    pytest.param("octonion_mul_n", ([e(1)], []), ok([]), id="batch-empty-right"),
    pytest.param(
        "octonion_mul_n",
        ([e(1), [1.0, 0.0, 0.0]], [e(1), e(1)]),
        failed(3, 3),
        id="batch-second-short",
    ),
    pytest.param("octonion_norm_n", ([[3.0, 4.0]],), ok([5.0]), id="norm-3-4"),
    pytest.param("octonion_norm_n", ([[]],), ok([-0.0]), id="norm-empty"),
    pytest.param("octonion_norm_n", ([[0.0, 0.0], [-0.0]],), ok([0.0, 0.0]), id="norm-zeros"),
    pytest.param("octonion_norm_n", ([[1e200, 1e200]],), ok([INF]), id="norm-overflow"),
    pytest.param("octonion_norm_n", ([[1e-200]],), ok([0.0]), id="norm-underflow"),
    pytest.param(
        "octonion_norm_n", ([[1.0, NAN, 2.0], [INF, 1.0]],), ok([NAN, INF]), id="norm-nan-inf"
    ),
    pytest.param(
        "octonion_norm_n", ([[1.0, 2.0, 2.0], [2.0] * 9],), ok([3.0, 6.0]), id="norm-any-length"
    ),
    pytest.param("octonion_norm_n", ([],), ok([]), id="norm-empty-batch"),
]


def test_written_table_follows_the_triple_rule_and_permutes():
    assert ref.OCTONION_TABLE == ref.octonion_table_from_triples()
    assert ref.OCTONION_TRIPLES == (
        (1, 2, 4),
        (2, 3, 5),
        (3, 4, 6),
        (4, 5, 7),
        (5, 6, 1),
        (6, 7, 2),
        (7, 1, 3),
    )
    for i in range(8):
        assert sorted(ref.OCTONION_TABLE[i][j][1] for j in range(8)) == list(range(8))
        assert sorted(ref.OCTONION_TABLE[j][i][1] for j in range(8)) == list(range(8))


def test_reference_product_is_exact_bilinear_and_composes():
    # On small integers every term and sum is exact, so the oracle must equal the
    # bilinear expansion over the table, and |ab|^2 = |a|^2 |b|^2 must hold (the
    # table is a composition algebra only if it is written right).
    rng = random.Random(0)
    for _ in range(200):
        a = [rng.randint(-9, 9) for _ in range(8)]
        b = [rng.randint(-9, 9) for _ in range(8)]
        exact = [Fraction(0)] * 8
        for i in range(8):
            for j in range(8):
                s, k = ref.OCTONION_TABLE[i][j]
                exact[k] += s * a[i] * b[j]
        product = ref.octonion_mul(a, b)
        assert hexed(product) == hexed([float(c) for c in exact])
        composed = ref.norm_squared(a) * ref.norm_squared(b)
        assert ref.norm_squared(product).hex() == composed.hex()


@pytest.mark.parametrize("fn, args, expected", DOCUMENTED)
def test_documented_examples(impl, fn, args, expected):
    assert outcome(getattr(impl, fn), *args) == expected


@pytest.mark.parametrize("i", range(8))
@pytest.mark.parametrize("j", range(8))
def test_basis_products_reproduce_the_table(q, i, j):
    s, k = ref.OCTONION_TABLE[i][j]
    assert hexed(q.octonion_mul(e(i), e(j))) == hexed(e(k, float(s)))


def test_all_basis_products_in_one_batch(q):
    pairs = [(i, j) for i in range(8) for j in range(8)]
    got = q.octonion_mul_n([e(i) for i, _ in pairs], [e(j) for _, j in pairs])
    expected = []
    for i, j in pairs:
        s, k = ref.OCTONION_TABLE[i][j]
        expected.append(e(k, float(s)))
    assert hexed(got) == hexed(expected)


def test_product_is_not_associative(q):
    left = q.octonion_mul(q.octonion_mul(e(1), e(2)), e(3))
    right = q.octonion_mul(e(1), q.octonion_mul(e(2), e(3)))
    assert hexed(left) == hexed(e(6, -1.0))
    assert hexed(right) == hexed(e(6))


def random_octonion(rng, draw):
    # Mostly full octonions, sometimes short (a bounds failure) or long (ignored surplus).
    length = 8 if rng.random() < 0.8 else rng.randint(0, 11)
    return [draw(rng, rng.choice((0.2, 0.5, 0.9))) for _ in range(length)]


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_product_matches_reference(q, random_double, seed):
    rng = random.Random(seed)
    pairs = [
        (random_octonion(rng, random_double), random_octonion(rng, random_double))
        for _ in range(300)
    ]
    mismatches = [
        (a, b, want, got)
        for a, b in pairs
        if (want := outcome(ref.octonion_mul, a, b)) != (got := outcome(q.octonion_mul, a, b))
    ]
    assert not mismatches, mismatches[:3]

    # The batch form: all good pairs at once, then everything (lowest failure wins).
    good = [(a, b) for a, b in pairs if outcome(ref.octonion_mul, a, b)[0] == "ok"]
    assert len(good) > 150
    ga, gb = [a for a, _ in good], [b for _, b in good]
    assert outcome(q.octonion_mul_n, ga, gb) == outcome(ref.octonion_mul_n, ga, gb)
    aa, bb = [a for a, _ in pairs], [b for _, b in pairs]
    assert outcome(q.octonion_mul_n, aa, bb) == outcome(ref.octonion_mul_n, aa, bb)
    assert outcome(ref.octonion_mul_n, aa, bb)[0] == "fault"


@pytest.mark.parametrize("seed", [4, 5])
def test_norm_matches_reference(q, random_double, seed):
    rng = random.Random(seed)
    batch = [[random_double(rng, 0.2) for _ in range(rng.randint(0, 12))] for _ in range(400)]
    assert outcome(q.octonion_norm_n, batch) == outcome(ref.octonion_norm_n, batch)
    # One vector per call takes the calling-thread path of the map.
    for v in batch[:50]:
        assert outcome(q.octonion_norm_n, [v]) == outcome(ref.octonion_norm_n, [v]), v


# {index: length of a short left factor}; only the lowest index may be reported.
@pytest.mark.parametrize(
    "size, short",
    [
        (10, {3: 2, 7: 5}),
        (10, {3: 5, 7: 2}),
        (2, {1: 0}),
        (3000, {1234: 6, 2999: 1}),
        (3000, {0: 7, 1500: 3, 2998: 4}),
    ],
)
def test_batch_reports_lowest_failing_index(q, fault, size, short):
    a = [[1.0 + i] + [0.5] * 7 for i in range(size)]
    b = [[0.25 * (j + 1) for j in range(8)] for _ in range(size)]
    for index, length in short.items():
        a[index] = a[index][:length]
    first = min(short)
    with fault(bounds_message(short[first], short[first])):
        q.octonion_mul_n(a, b)
    # The failure ended only that call.
    good_a = [v + [0.5] * (8 - len(v)) for v in a]
    assert hexed(q.octonion_mul_n(good_a, b)) == hexed(ref.octonion_mul_n(good_a, b))
