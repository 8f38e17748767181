"""Geometric product: blade signs, metric factors, rounding order and read order."""

import random
import struct

import pytest

import reference as ref
from reference import CAPACITY_OVERFLOW, bounds_message, hexed
from support import bits, outcome

pytestmark = pytest.mark.concurrency

NAN = float("nan")
INF = float("inf")


def blade(n, index, value=1.0):
    v = [0.0] * (1 << n)
    v[index] = value
    return v


def ok(value):
    return ("ok", hexed(value))


def failed(length):
    return ("fault", bounds_message(length, length))


CAPACITY = ("fault", CAPACITY_OVERFLOW)

# (a, b, signature, outcome of geometric_product_n)
DOCUMENTED = [
    pytest.param([[0, 1, 0, 0]], [[0, 0, 1, 0]], [1, 1], ok([[0.0, 0.0, 0.0, 1.0]]), id="g0g1"),
    pytest.param([[0, 0, 1, 0]], [[0, 1, 0, 0]], [1, 1], ok([[0.0, 0.0, 0.0, -1.0]]), id="g1g0"),
    pytest.param(
        [[0, 0, 0, 1]], [[0, 0, 0, 1]], [1, 1], ok([[-1.0, 0.0, 0.0, 0.0]]), id="(g0g1)^2-euclidean"
    ),
    pytest.param(
        [[0, 0, 0, 1]], [[0, 0, 0, 1]], [1, -1], ok([[1.0, 0.0, 0.0, 0.0]]), id="(g0g1)^2-lorentz"
    ),
    pytest.param(
        [blade(3, 7)], [blade(3, 7)], [1, 1, 1], ok([blade(3, 0, -1.0)]), id="pseudoscalar^2"
    ),
    pytest.param([[0, 1]], [[0, 1]], [-1], ok([[-1.0, 0.0]]), id="complex-i^2"),
    pytest.param([[0, 1]], [[0, 3]], [2], ok([[6.0, 0.0]]), id="scaled-square"),
    pytest.param([[0, 1]], [[0, 1]], [0], ok([[0.0, 0.0]]), id="null-square"),
    pytest.param([[0, -1]], [[0, 1]], [0], ok([[0.0, 0.0]]), id="null-square-no-neg-zero"),
    pytest.param([[0, INF]], [[0, 1]], [0], ok([[NAN, 0.0]]), id="null-times-inf"),
    pytest.param(
        [[0, 0.1]], [[0, 0.3]], [3], ok([[0.09000000000000001, 0.0]]), id="rounding-order"
    ),
    pytest.param([[2]], [[3]], [], ok([[6.0]]), id="reals"),
    pytest.param([[2, 5]], [[3, 7]], [], ok([[6.0]]), id="reals-surplus-ignored"),
    pytest.param([[0]], [[]], [], ok([[0.0]]), id="reals-zero-skips-b"),
    pytest.param([[-0.0]], [[NAN]], [], ok([[0.0]]), id="reals-neg-zero-shields-nan"),
    pytest.param([[NAN]], [[2.0]], [], ok([[NAN]]), id="reals-nan-not-skipped"),
    pytest.param([[]], [[1.0]], [], failed(0), id="reals-empty-a"),
    pytest.param([[1]], [[]], [], failed(0), id="reals-empty-b"),
    pytest.param([[0, 0, 0, 0]], [[]], [1, 1], ok([[0.0] * 4]), id="zero-a-skips-b"),
    pytest.param([[1, 0, 0]], [[1, 2, 3, 4]], [1, 1], failed(3), id="short-a"),
    pytest.param([[1, 0, 0, 0]], [[1, 1]], [1, 1], failed(2), id="short-b"),
    pytest.param([[0, 0, 2]], [[1]], [1, 1], failed(1), id="short-both-fails-on-b"),
    pytest.param([[0, -0.0]], [[]], [1, 1], failed(2), id="short-zero-a-fails-on-a"),
    pytest.param(
        [[0, 1], [1, 0]],
        [[0, 1], [0, 1], [1, 1]],
        [1],
        ok([[1.0, 0.0], [0.0, 1.0]]),
        id="pairs-2-of-3",
    ),
    pytest.param([], [[1.0]], [1] * 70, ok([]), id="empty-left-any-signature"),
    pytest.param([[1.0]], [], [1] * 70, ok([]), id="empty-right-any-signature"),
    pytest.param([[1.0]], [[1.0]], [1] * 60, CAPACITY, id="60-generators"),
    pytest.param([[]], [[]], [0] * 60, CAPACITY, id="capacity-before-reads"),
    pytest.param([[1.0], [1.0]], [[1.0], [1.0]], [-1] * 64, CAPACITY, id="64-generators"),
    pytest.param(
        [blade(8, 255)],
        [blade(8, 255)],
        [127] * 8,
        # The pseudoscalar of 8 generators squares to (+1) * 127**8, rounded at
        # the eighth step (127**7 < 2**53 < 127**8).
        ok([blade(8, 0, float(127**8))]),
        id="metric-beyond-2**53",
    ),
]


def test_reference_reordering_sign_counts_swaps():
    # Independent count: concatenate the generator lists and bubble-sort them.
    n = 5
    for j in range(1 << n):
        for k in range(1 << n):
            gens = [m for m in range(n) if j >> m & 1] + [m for m in range(n) if k >> m & 1]
            swaps = 0
            for end in range(len(gens) - 1, 0, -1):
                for p in range(end):
                    if gens[p] > gens[p + 1]:
                        gens[p], gens[p + 1] = gens[p + 1], gens[p]
                        swaps += 1
            assert ref.reordering_sign(j, k, n) == (-1.0 if swaps % 2 else 1.0), (j, k)


def test_reference_product_is_exact_on_small_integers_and_associative():
    # With small integers nothing rounds, so the product is the exact bilinear
    # expansion, and the algebra must be associative (a wrong sign breaks it).
    rng = random.Random(0)
    for _ in range(60):
        n = rng.randint(0, 4)
        sig = [rng.choice((-1, 0, 1, 2, 3)) for _ in range(n)]
        a, b, c = ([rng.choice((0, 0, 1, -2, 3)) for _ in range(1 << n)] for _ in range(3))
        assert hexed(ref.geometric_product(ref.geometric_product(a, b, sig), c, sig)) == hexed(
            ref.geometric_product(a, ref.geometric_product(b, c, sig), sig)
        )
        for j in range(1 << n):
            for k in range(1 << n):
                product = ref.geometric_product(blade(n, j), blade(n, k), sig)
                metric = 1
                for m in range(n):
                    if j & k & (1 << m):
                        metric *= sig[m]
                expected = blade(n, j ^ k, ref.reordering_sign(j, k, n) * metric)
                assert hexed(product) == hexed([v + 0.0 for v in expected])


# A signature whose metric product rounds differently when multiplied in
# decreasing order, so only the increasing order m = 0, 1, ... matches.
ORDER_SENSITIVE_SIGNATURE = [127, 2, 121, 125, 127, 127, -128, 125, 121, 121, 121]


def stepwise_metric(signature, start):
    s = start
    for m in signature:
        s = s * float(m)
    return s


def test_order_sensitive_signature_discriminates():
    sig = ORDER_SENSITIVE_SIGNATURE
    assert stepwise_metric(sig, 1.0) != stepwise_metric(sig[::-1], 1.0)


def test_metric_factor_rounds_in_increasing_generator_order(impl):
    product = impl.geometric_product_n
    sig = ORDER_SENSITIVE_SIGNATURE
    n = len(sig)
    top = (1 << n) - 1
    # The pseudoscalar squared: one term, with the reordering sign of 55 swaps.
    assert ref.reordering_sign(top, top, n) == -1.0
    expected = blade(n, 0, stepwise_metric(sig, -1.0))
    assert hexed(product([blade(n, top)], [blade(n, top)], sig)) == hexed([expected])


@pytest.mark.parametrize("a, b, signature, expected", DOCUMENTED)
def test_documented_examples(impl, a, b, signature, expected):
    assert outcome(impl.geometric_product_n, a, b, signature) == expected


def test_signature_extremes_are_accepted(impl):
    got = impl.geometric_product_n([blade(2, 3)], [blade(2, 3)], [-128, 127])
    assert hexed(got) == hexed([blade(2, 0, 128.0 * 127.0)])


SIGNATURE_ENTRIES = (-1, 0, 1, 2, 3, -128, 127)


def random_multivector(rng, draw, dim):
    roll = rng.random()
    if roll < 0.08:
        length = rng.randint(0, max(0, dim - 1))  # short: a bounds failure, unless skipped
    elif roll < 0.15:
        length = dim + rng.randint(1, 3)  # surplus coefficients are ignored
    else:
        length = dim
    # Larger algebras get sparser operands so the oracle stays quick.
    zero_share = rng.choice((0.3, 0.6, 0.9)) if dim <= 16 else rng.choice((0.9, 0.97))
    finite = rng.random() < 0.6  # NaN would otherwise swamp most dense results
    return [draw(rng, zero_share, finite) for _ in range(length)]


@pytest.mark.parametrize("seed", [11, 12, 13])
def test_product_matches_reference(q, random_double, seed):
    rng = random.Random(seed)
    calls = []
    for _ in range(120):
        n = rng.randint(0, 8)
        sig = [rng.choice(SIGNATURE_ENTRIES) for _ in range(n)]
        pairs = rng.randint(1, 4)
        a = [random_multivector(rng, random_double, 1 << n) for _ in range(pairs)]
        b_pairs = pairs + rng.randint(-1, 1)
        b = [random_multivector(rng, random_double, 1 << n) for _ in range(b_pairs)]
        calls.append((a, b, sig))
    mismatches = []
    for a, b, sig in calls:
        want = outcome(ref.geometric_product_n, a, b, sig)
        if want != (got := outcome(q.geometric_product_n, a, b, sig)):
            mismatches.append((a, b, sig, want, got))
        # Each pair alone: the same result, or that pair's own failure.
        for x, y in zip(a, b):
            want = outcome(ref.geometric_product_n, [x], [y], sig)
            if want != (got := outcome(q.geometric_product_n, [x], [y], sig)):
                mismatches.append(([x], [y], sig, want, got))
    assert not mismatches, mismatches[:2]
    faults = sum(outcome(ref.geometric_product_n, a, b, sig)[0] == "fault" for a, b, sig in calls)
    assert 0 < faults < len(calls) // 2


@pytest.mark.parametrize("n", [2, 3, 4, 5, 6, 8])
def test_large_batches_match_reference(q, random_double, n):
    # A batch this large shares per-call tables among its pairs: every pair must
    # still be exactly its own product, dense or sparse, with special values.
    # (Larger algebras get sparser left operands so the oracle stays quick.)
    rng = random.Random(300 + n)
    dim = 1 << n
    left_zeros = (0.0, 0.0, 0.3, 0.9) if n <= 5 else (0.9, 0.97)

    def operand(zero_shares):
        zeros = rng.choice(zero_shares)
        finite = rng.random() < 0.7
        return [random_double(rng, zeros, finite) for _ in range(dim)]

    for _ in range(2):
        sig = [rng.choice(SIGNATURE_ENTRIES) for _ in range(n)]
        a = [operand(left_zeros) for _ in range(40)]
        b = [operand((0.0, 0.3)) for _ in range(40)]
        want = outcome(ref.geometric_product_n, a, b, sig)
        assert outcome(q.geometric_product_n, a, b, sig) == want


PAYLOAD_NANS = [
    struct.unpack("<d", struct.pack("<Q", bits))[0]
    for bits in (0x7FF8000000000001, 0xFFF800000000ABCD, 0x7FF4000000000002)
]


@pytest.mark.parametrize("n", [2, 3, 5, 6, 8])
def test_nan_bits_do_not_depend_on_the_batch(q, n):
    # Large batches take other loops than single pairs; where NaNs with
    # different payloads and signs meet, every pair must still carry the same
    # NaN bits as when it is computed alone.
    rng = random.Random(500 + n)
    dim = 1 << n
    pool = [*PAYLOAD_NANS, INF, -INF, 0.0, 1.5, -2.0]
    a, b = (
        [[rng.choice(pool) if rng.random() < 0.3 else 0.0 for _ in range(dim)] for _ in range(40)]
        for _ in range(2)
    )
    sig = [rng.choice(SIGNATURE_ENTRIES) for _ in range(n)]
    together = [bits(row) for row in q.geometric_product_n(a, b, sig)]
    alone = [bits(q.geometric_product_n([x], [y], sig)[0]) for x, y in zip(a, b)]
    assert together == alone


@pytest.mark.parametrize(
    "size, short",
    [
        (10, {3: 1, 7: 3}),
        (10, {3: 3, 7: 1}),
        (500, {250: 2, 499: 0}),
    ],
)
def test_batch_reports_lowest_failing_index(q, fault, size, short):
    sig = [1, -1]
    a = [[1.0, 0.5 * i, 0.0, 2.0] for i in range(size)]
    b = [[0.0, 1.0, -1.0, 0.25] for _ in range(size)]
    for index, length in short.items():
        a[index] = a[index][:length]
    first = min(short)
    with fault(bounds_message(short[first], short[first])):
        q.geometric_product_n(a, b, sig)
    good_a = [v + [1.0] * (4 - len(v)) for v in a]
    assert hexed(q.geometric_product_n(good_a, b, sig)) == hexed(
        ref.geometric_product_n(good_a, b, sig)
    )
