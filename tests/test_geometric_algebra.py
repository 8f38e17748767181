"""qor_numpy's geometric algebra: blade names and sets, compact products and
their gufuncs, bit for bit against the dense geometric_product on zero-extended
operands and against the model, the fused sandwich, and the PGA and CGA
helpers."""

import itertools
import random

import pytest

np = pytest.importorskip("numpy")
qn = pytest.importorskip("qor_numpy")

import reference as ref  # noqa: E402
from support import assert_same_bits, float64_bits, from_bits  # noqa: E402


INF = float("inf")
# Quiet NaNs with signs and payloads of their own.
NANS = [from_bits(0x7FF8_0000_0000_1234), from_bits(0xFFF8_0000_00AB_CDEF), from_bits(0x7FFC_0000_0000_0001)]
# The NaN that arithmetic makes of 0 x inf, as the products make it.
with np.errstate(invalid="ignore"):
    MADE_NAN = float(np.float64(0.0) * np.float64(INF))
OPERATIONS = ["geometric", "outer", "left_contraction", "right_contraction", "scalar"]


def product_of(alg, op, a, b, into=None):
    if op == "scalar":
        return alg.scalar_product(a, b)
    return getattr(alg, op)(a, b, into)


def random_values(rng, count, payloads):
    """Random doubles with a quarter zeros of either sign and, rarer the more
    there are, infinities, NaN payloads (where `payloads`) and subnormals."""
    out = []
    rarity = 1 + count // 4
    for _ in range(count):
        if rng.random() < 0.25:
            out.append(rng.choice([0.0, -0.0]))
        elif rng.randrange(rarity) == 0:
            out.append(rng.choice([INF, -INF, 5e-324, *(NANS if payloads else [0.1])]))
        else:
            out.append(rng.uniform(-4.0, 4.0))
    return out


def random_set(rng, alg):
    blades = list(range(alg.dimension))
    rng.shuffle(blades)
    return alg.blades(blades[: rng.randint(1, alg.dimension)])


def random_signature(rng, n):
    return [rng.choice([1, 1, -1, 0, 0, 2, -3, 127, -128]) for _ in range(n)]


def zero_extended(alg, layout, rows):
    return np.asarray(alg.to_dense(layout)(np.asarray(rows)))


# --- names, bitmasks, grades, positions --------------------------------------


@pytest.mark.parametrize(
    "signature, first, name, blade, sign",
    [
        ([1, 1, 1], 1, "1", 0, 1.0),
        ([1, 1, 1], 1, "e1", 1, 1.0),
        ([1, 1, 1], 1, "e12", 3, 1.0),
        ([1, 1, 1], 1, "e21", 3, -1.0),
        ([1, 1, 1], 1, "e312", 7, 1.0),
        ([1, 1, 1], 1, "e132", 7, -1.0),
        ([1, 1, 1], 1, "e2_1", 3, -1.0),
        ([0, 1, 1, 1], 0, "e0", 1, 1.0),
        ([0, 1, 1, 1], 0, "e032", 0b1101, -1.0),
        ([0, 1, 1, 1], 0, "e021", 0b0111, -1.0),
        ([1] * 12, 1, "e1_10", 1 | 1 << 9, 1.0),
        ([1] * 12, 1, "e12", 1 << 11, 1.0),
        ([1] * 12, 1, "e10_1", 1 | 1 << 9, -1.0),
        ([1] * 59, 1, "e59", 1 << 58, 1.0),
    ],
)
def test_names_resolve_to_blades_with_their_reordering_sign(signature, first, name, blade, sign):
    alg = qn.Algebra(signature, first=first)
    assert alg.blade(name) == (blade, sign)
    assert alg.bits(name) == blade
    assert alg.grade(name) == blade.bit_count()
    if sign > 0 and "_" not in name or alg.n >= 10:
        # A name in its own order is the blade's name.
        assert alg.bits(alg.name(blade)) == blade


@pytest.mark.parametrize("n, first", [(0, 1), (4, 1), (4, 0), (11, 1), (9, 1), (9, 2)])
def test_every_blade_name_round_trips(n, first):
    alg = qn.Algebra([1] * n, first=first)
    names = [alg.name(b) for b in range(alg.dimension)]
    assert len(set(names)) == alg.dimension
    assert [alg.blade(name) for name in names] == [(b, 1.0) for b in range(alg.dimension)]
    # Past index 9 every name joins its indices by underscores.
    separated = first + n - 1 >= 10
    assert all(("_" in name) == (separated and b.bit_count() > 1) for b, name in enumerate(names))


@pytest.mark.parametrize("name", ["e4", "e11", "e", "x1", "e1x", "e0", "e1__2", "e١"])
def test_unknown_blade_names_are_value_errors(name):
    with pytest.raises(ValueError):
        qn.Algebra([1, 1, 1]).blade(name)


@pytest.mark.parametrize(
    "signature", [[1] * 60, [128], [-129], [1, 2, 300]], ids=["60 generators", "128", "-129", "300"]
)
def test_algebras_outside_the_supported_range_are_value_errors(signature):
    with pytest.raises(ValueError):
        qn.Algebra(signature)


def test_blade_sets_by_grade_in_order_and_by_list_in_the_callers_order():
    alg = qn.Algebra([1, 1, 1, 1])
    assert alg.blades(grades=2).names == ("e12", "e13", "e14", "e23", "e24", "e34")
    assert alg.blades(grades=(2, 0)).names[:2] == ("1", "e12")
    assert len(alg.even()) == len(alg.odd()) == 8
    assert set(alg.even().grades) == {0, 2, 4} and set(alg.odd().grades) == {1, 3}
    assert len(alg.all()) == 16 and alg.dense().bits == tuple(range(16))
    listed = alg.blades(["e3", "e12", 0, 0b1000])
    assert listed.bits == (4, 3, 0, 8)
    assert [listed.position(b) for b in ("e3", "e12", "1", "e4")] == [0, 1, 2, 3]
    # e21 is -e12: a layout's position, like the layout itself, refuses it,
    # and membership answers as position does.
    assert listed.position(3) == 1 and "e21" not in listed and "e2" not in listed
    assert_same_bits(listed.array({"e21": 2.0, "e4": 0.5}), [0.0, -2.0, 0.0, 0.5])
    for bad in (["e1", "e1"], ["e1", 1], ["e21"], ["e5"], [16]):
        with pytest.raises(ValueError):
            alg.blades(bad)
    for bad_bits in ([1, 1], [16], [-1]):
        with pytest.raises(ValueError):
            qn.BladeSet(alg, bad_bits)
    with pytest.raises(ValueError):
        listed.position("e2")


# --- products: bits of the dense product and of the model -------------------


@pytest.mark.parametrize("seed", range(12))
def test_compact_products_match_the_dense_product_and_the_model(seed):
    rng = random.Random(seed)
    n = rng.randint(0, 7)
    payloads = 2 <= n <= 8  # where the dense routes fix which of two NaNs passes
    sig = random_signature(rng, n)
    alg = qn.Algebra(sig)
    a_set, b_set = random_set(rng, alg), random_set(rng, alg)
    rows = 6
    a = np.array([random_values(rng, len(a_set), payloads) for _ in range(rows)])
    b = np.array([random_values(rng, len(b_set), payloads) for _ in range(rows)])
    dense = np.asarray(
        qn.geometric_product(zero_extended(alg, a_set, a), zero_extended(alg, b_set, b), np.array(sig, dtype=np.int8))
    )
    for op in OPERATIONS:
        closure = alg.closure(op, a_set, b_set)
        projection = random_set(rng, alg)
        for into in ([None, projection] if op != "scalar" else [None]):
            out_set = closure if into is None else into
            if op == "scalar":
                out_set = alg.scalar()
            if len(out_set) == 0:
                # No term reaches a blade: no layout to hold the zeros.
                with pytest.raises(ValueError):
                    product_of(alg, op, a_set, b_set, into)
                continue
            got = product_of(alg, op, a_set, b_set, into)(a, b)
            want = [
                ref.compact_product(op, x, a_set.bits, y, b_set.bits, out_set.bits, sig)
                for x, y in zip(a.tolist(), b.tolist())
            ]
            assert_same_bits(got, want)
            if op == "geometric":
                assert_same_bits(got, dense[:, list(out_set.bits)])
    # The closure holds every blade a term reaches, and no other.
    assert set(alg.closure("geometric", a_set, b_set).bits) == set(
        ref.compact_closure("geometric", a_set.bits, b_set.bits)
    )


@pytest.mark.parametrize(
    "op, a, b, want",
    [
        # e1 ^ e2 = e12 and e2 ^ e1 = -e12; e1 ^ e1 = 0
        ("outer", {"e1": 1.0, "e2": 2.0}, {"e1": 3.0, "e2": 5.0}, {"e12": 1.0 * 5.0 + (-1.0 * 2.0) * 3.0}),
        # e1 _| e12 = e2, e2 _| e12 = -e1, and a blade outside the right one gives nothing
        ("left_contraction", {"e1": 1.0, "e2": 1.0, "e3": 7.0}, {"e12": 1.0}, {"e1": -1.0, "e2": 1.0}),
        ("right_contraction", {"e12": 1.0}, {"e2": 1.0, "e3": 7.0}, {"e1": 1.0}),
        ("scalar", {"e1": 2.0, "e23": 3.0}, {"e1": 5.0, "e23": 7.0, "e2": 11.0}, {"1": 10.0 + (-1.0 * 3.0) * 7.0}),
    ],
)
def test_outer_product_and_contractions_by_their_blade_rules(op, a, b, want):
    alg = qn.Algebra([1, 1, 1])
    a_set, b_set = alg.blades(list(a)), alg.blades(list(b))
    got = product_of(alg, op, a_set, b_set)(list(a.values()), list(b.values()))
    closure = alg.scalar() if op == "scalar" else alg.closure(op, a_set, b_set)
    assert closure.names == tuple(want)
    assert_same_bits(got, list(want.values()))


@pytest.mark.parametrize(
    "sig, a, b, want",
    [
        # A null generator keeps its term: +0.0 for finite operands, NaN against an infinity.
        ([0], {"e1": 2.0}, {"e1": 3.0}, [0.0]),
        ([0], {"e1": INF}, {"e1": 1.0}, [MADE_NAN]),
        # A zero coefficient leaves its terms out, an infinite partner included.
        ([1], {"1": -0.0, "e1": 2.0}, {"1": INF}, [0.0, 2.0 * INF]),
        # The metric factor multiplies before the coefficients: (3 x 0.1) x 0.3.
        ([3], {"e1": 0.1}, {"e1": 0.3}, [(3.0 * 0.1) * 0.3]),
    ],
)
def test_special_values_meet_as_in_the_dense_product(sig, a, b, want):
    alg = qn.Algebra(sig)
    a_set, b_set = alg.blades(list(a)), alg.blades(list(b))
    into = alg.blades(["1", "e1"][: len(want)])
    with np.errstate(invalid="ignore"):
        got = alg.geometric(a_set, b_set, into)(list(a.values()), list(b.values()))
    assert_same_bits(got, want)


@pytest.mark.parametrize("n", [24, 40, 59])
def test_sparse_sets_in_algebras_no_dense_multivector_fits(n):
    rng = random.Random(n)
    sig = random_signature(rng, n)
    alg = qn.Algebra(sig)
    vectors = alg.vectors()
    bivectors = alg.blades([(1 << i) | (1 << j) for i in range(0, n, 4) for j in range(i + 1, n, 7)])
    if n > 30:
        with pytest.raises(ValueError):
            alg.dense()
    for op in OPERATIONS:
        for a_set, b_set in [(vectors, vectors), (vectors, bivectors), (bivectors, vectors)]:
            a = np.array([random_values(rng, len(a_set), False) for _ in range(3)])
            b = np.array([random_values(rng, len(b_set), False) for _ in range(3)])
            out_set = alg.scalar() if op == "scalar" else alg.closure(op, a_set, b_set)
            if len(out_set) == 0:
                continue
            got = product_of(alg, op, a_set, b_set)(a, b)
            want = [
                ref.compact_product(op, x, a_set.bits, y, b_set.bits, out_set.bits, sig)
                for x, y in zip(a.tolist(), b.tolist())
            ]
            assert_same_bits(got, want)
    # Vector times vector: the scalar and the n (n - 1) / 2 bivectors.
    assert len(alg.closure("geometric", vectors, vectors)) == 1 + n * (n - 1) // 2


# --- unary operations and conversions ---------------------------------------


@pytest.mark.parametrize(
    "method, flips",
    [("reverse", ref.reverse_flips), ("involute", ref.involution_flips), ("conjugate", ref.conjugate_flips)],
)
def test_involutions_negate_their_grades_exactly(method, flips):
    alg = qn.Algebra([1, -1, 0, 2])
    layout = alg.all()
    values = [NANS[0], -0.0, 0.0, INF, *[float(i + 1) for i in range(12)]]
    got = getattr(alg, method)(layout)(values)
    assert_same_bits(got, ref.compact_select(values, layout.bits, layout.bits, flips))
    # Negation flips the sign of a NaN and of a zero as well.
    assert float64_bits(got)[0] ^ float64_bits(values[0]) == (1 << 63 if flips(layout.bits[0]) else 0)


def test_conversions_embed_project_and_go_through_the_dense_layout():
    alg = qn.Algebra([1, 1, 0])
    small = alg.blades(["e3", "e1"])
    large = alg.blades(["e1", "e12", "e3", "1"])
    v = np.array([[2.0, -0.0], [NANS[1], 5.0]])
    embedded = alg.convert(small, large)(v)
    assert_same_bits(embedded, [[-0.0, 0.0, 2.0, 0.0], [5.0, 0.0, NANS[1], 0.0]])
    assert_same_bits(alg.convert(large, small)(embedded), v)
    dense = alg.to_dense(small)(v)
    assert_same_bits(dense, [[0.0, -0.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0], [0.0, 5.0, 0.0, 0.0, NANS[1], 0.0, 0.0, 0.0]])
    assert_same_bits(alg.from_dense(small)(dense), v)
    projected = alg.grade_projection(large, 1)(embedded)
    assert_same_bits(projected, embedded[:, [0, 2]])


# --- the fused sandwich ------------------------------------------------------


@pytest.mark.parametrize("seed", range(8))
def test_sandwich_is_two_compact_products_with_the_intermediate_in_full(seed):
    rng = random.Random(100 + seed)
    n = rng.randint(2, 6)
    sig = random_signature(rng, n)
    alg = qn.Algebra(sig)
    m_set, x_set = random_set(rng, alg), random_set(rng, alg)
    m = np.array([random_values(rng, len(m_set), True) for _ in range(13)])
    x = np.array([random_values(rng, len(x_set), True) for _ in range(13)])
    middle = alg.closure("geometric", m_set, x_set)
    out_set = random_set(rng, alg)
    mx = alg.geometric(m_set, x_set)(m, x)
    two = alg.geometric(middle, m_set, out_set)(mx, alg.reverse(m_set)(m))
    assert_same_bits(alg.sandwich(m_set, x_set, out_set)(m, x), two)
    want = [ref.compact_sandwich(mm, m_set.bits, xx, x_set.bits, out_set.bits, sig) for mm, xx in zip(m.tolist(), x.tolist())]
    assert_same_bits(two, want)
    # One m for a batch of x (stride 0, m's share of the terms made once): the
    # same bits as each pair with its own copy of m. m's first coefficient made
    # ±0.0 drops its terms; a NaN in it passes on as in each pair.
    f = alg.sandwich(m_set, x_set, out_set)
    for first in (m[0, 0], 0.0, -0.0, NANS[1]):
        one = m[0].copy()
        one[0] = first
        copies = np.repeat(one[None, :], len(x), axis=0)
        assert copies.strides[0] != 0
        assert_same_bits(f(one, x), f(copies, x))
        assert_same_bits(f(one, x, out=np.empty((len(x), len(out_set)))), f(copies, x))


# --- the gufuncs as ufuncs ---------------------------------------------------


def test_gufuncs_broadcast_accept_out_and_cast_like_the_other_ufuncs():
    alg = qn.Algebra([1, 1, 1])
    v = alg.vectors()
    gp = alg.geometric(v, v)
    assert gp is alg.geometric(v, v) is qn.Algebra([1, 1, 1]).geometric(v, v)  # built once
    assert gp.signature == "(3),(3)->(4)"
    a = np.arange(2 * 3 * 3, dtype=np.float64).reshape(2, 3, 3)
    b = np.arange(3, dtype=np.float32) + 1
    got = gp(a, b)
    assert got.shape == (2, 3, 4)
    assert_same_bits(got[1, 2], gp(a[1, 2], b.astype(np.float64)))
    out = np.full((2, 3, 4), 7.0)
    assert gp(a, b, out=out) is out
    assert_same_bits(out, got)
    # An output that is an input, element for element.
    r = alg.reverse(alg.all())
    x = np.arange(8.0)
    want = r(x)
    assert r(x, out=x) is x
    assert_same_bits(x, want)
    # Strided operands.
    wide = np.arange(60.0).reshape(10, 6)
    assert_same_bits(gp(wide[:, ::2], wide[:, 1::2]), gp(np.ascontiguousarray(wide[:, ::2]), np.ascontiguousarray(wide[:, 1::2])))
    # The new gufuncs broadcast and take out= the same way.
    for f, args in ((alg.add(v, alg.even()), (a, np.ones(4))), (alg.regressive(v, alg.even()), (a, np.ones(4)))):
        got = f(*args)
        out = np.full(got.shape, 7.0)
        assert f(*args, out=out) is out
        assert_same_bits(out, got)
        assert_same_bits(got[1, 2], f(args[0][1, 2], args[1]))


def test_errors_are_value_errors_before_any_output_is_written():
    alg = qn.Algebra([1, 1, 1])
    other = qn.Algebra([1, 1, -1])
    v = alg.vectors()
    gp = alg.geometric(v, v)
    out = np.full((2, 4), 7.0)
    with pytest.raises(ValueError):
        gp(np.ones((2, 4)), np.ones((2, 3)), out=out)
    with pytest.raises(ValueError):
        gp(np.ones((2, 3)), np.ones((2, 3)), out=np.full((2, 5), 7.0))
    assert_same_bits(out, np.full((2, 4), 7.0))
    for call in (
        lambda: alg.geometric(v, other.vectors()),
        lambda: alg.sandwich(other.even(), v),
        lambda: alg.reverse(other.all()),
        lambda: alg.geometric(v, "e1"),
        lambda: alg.blades(["e9"]),
        lambda: alg.closure("dot", v, v),
        lambda: alg.add(v, other.vectors()),
        lambda: alg.dual(other.all()),
        lambda: alg.regressive(v, v, other.scalar()),
    ):
        with pytest.raises(ValueError):
            call()


SIG3 = bytes([1, 1, 1])


@pytest.mark.parametrize(
    "factory, args, message",
    [
        ("_compact_product", (9, SIG3, (1,), (2,), (3,)), "_compact_product: unknown operation 9"),
        ("_compact_complement", (3, SIG3, (1,), (6,)), "_compact_complement: unknown complement 3"),
        ("_compact_complement", (-1, SIG3, (1,), (6,)), "_compact_complement: unknown complement -1"),
        ("_compact_sum", (False, (1,), (2,), (1 << 59,)), "gp: blade 576460752303423488 is past"),
        ("_compact_complement", (0, SIG3, (1 << 59,), (2,)), "gp: blade 576460752303423488 is past"),
        ("_compact_complement", (0, SIG3, (8,), (2,)), "gp: the input blade set holds a blade past"),
        ("_compact_product", (-1, SIG3, (1,), (2,), (3,)), "_compact_product: unknown operation -1"),
        ("_compact_model", (2, SIG3, (1,), (2,), (3,)), "_compact_model: unknown model 2"),
        ("_compact_product", (0, SIG3, (1,), (2,), (1 << 59,)), "gp: blade 576460752303423488 is past"),
        ("_compact_sandwich", (SIG3, (1 << 59,), (2,), (2,)), "gp: blade 576460752303423488 is past"),
        ("_compact_model", (0, SIG3, (1,), (1 << 60,), (2,)), "gp: blade 1152921504606846976 is past"),
        ("_compact_selection", ((1,), (1 << 59,), b"\x00"), "gp: blade 576460752303423488 is past"),
        ("_compact_versor", (13, SIG3, ((0,),)), "_compact_versor: unknown sequence 13"),
        ("_compact_versor", (-1, SIG3, ((0,),)), "_compact_versor: unknown sequence -1"),
        ("_compact_versor", (0, SIG3, ((1 << 59,),)), "gp: blade 576460752303423488 is past"),
        ("_compact_versor", (0, SIG3, ((8,),)), "gp: the left blade set holds a blade past"),
        ("_compact_versor", (0, SIG3, ((0,), (1,))), "gp: the fused sequence 0 takes 1 blade sets, not 2"),
        ("_compact_versor", (4, SIG3, ((6,), (6,))), "gp: a square root's set holds no scalar"),
    ],
)
def test_plan_factories_refuse_unknown_codes_and_blades_by_name(factory, args, message):
    # The private factories behind Algebra name themselves, or the ufunc being made.
    with pytest.raises(ValueError, match="^" + message):
        getattr(qn, factory)(*args, "gp", "doc")


@pytest.mark.parametrize(
    "factory, args, message",
    [
        ("_compact_product", (0, SIG3, (1,), (2,)), "_compact_product"),
        ("_compact_sandwich", (SIG3, (1,), (2,), (2,), "gp"), "_compact_sandwich"),
        ("_compact_model", (0, SIG3, (1,), (2,), (2,), "gp", "doc", "x"), "_compact_model"),
        ("_compact_selection", ((1,), (1,), b"\x00", "gp"), "_compact_selection"),
        ("_compact_model", ("0", SIG3, (1,), (2,), (2,), "gp", "doc"), "cannot be interpreted as an integer"),
        ("_compact_sandwich", (SIG3, (1,), (2,), (2,), "gp", 7), "must be str"),
    ],
)
def test_plan_factories_refuse_wrong_arguments_as_type_errors(factory, args, message):
    with pytest.raises(TypeError, match=message):
        getattr(qn, factory)(*args)


def test_bits_do_not_depend_on_how_the_batch_is_split():
    rng = random.Random(5)
    alg = qn.Algebra([1, 1, 1, 0, -1])
    m_set, x_set = alg.even(), alg.vectors()
    m = np.array([random_values(rng, len(m_set), True) for _ in range(2000)])
    x = np.array([random_values(rng, len(x_set), True) for _ in range(2000)])
    # A batch runs four elements at a time and its remainder one by one; each
    # element alone takes the single path.
    for f in (
        alg.geometric(m_set, x_set),
        alg.sandwich(m_set, x_set),
        alg.outer(x_set, m_set),
        alg.regressive(m_set, x_set),
        alg.commutator(x_set, m_set),
        alg.subtract(m_set, x_set),
    ):
        args = (x, m) if f.signature.startswith(f"({len(x_set)})") else (m, x)
        for count in (2000, 7):
            whole = f(args[0][:count], args[1][:count])
            one_by_one = np.array([f(args[0][i], args[1][i]) for i in range(count)])
            assert_same_bits(whole, one_by_one)
    for f in (alg.reverse(m_set), alg.convert(m_set, alg.all()), alg.dual(m_set)):
        assert_same_bits(f(m), np.array([f(row) for row in m]))


def _layout_rows(layout, values):
    """The rows of `values` laid out as named, for the products' row loops."""
    rows, size = values.shape
    if layout == "step 0":
        return np.broadcast_to(values[0], (rows, size))
    if layout == "backwards":
        return values[::-1].copy()[::-1]
    if layout == "columns":
        return np.asfortranarray(values)
    if layout == "padded":
        wide = np.full((rows, size + 3), 7.0)
        wide[:, :size] = values
        return wide[:, :size]
    if layout == "unaligned":
        raw = np.zeros(rows * size * 8 + 1, dtype=np.uint8)
        view = np.frombuffer(raw.data, dtype=np.float64, count=rows * size, offset=1).reshape(rows, size)
        view.setflags(write=True)
        view[...] = values
        return view
    return values.copy()


@pytest.mark.parametrize("layout", ["contiguous", "step 0", "backwards", "columns", "padded", "unaligned"])
@pytest.mark.parametrize("into", ["new", "in place", "strided"])
@pytest.mark.parametrize("plan", ["geometric", "sandwich", "subtract", "reverse"])
def test_batches_of_rows_have_the_models_bits_wherever_they_lie(layout, into, plan):
    # Motors in Cl(3,0,1) (factors ±1 and a null generator's 0) over rows of random values and rows
    # with one infinity, one NaN, or products that overflow: every element has the model's bits
    # however its operands and its result lie in memory.
    rng = random.Random(29)
    sig = [0, 1, 1, 1]
    alg = qn.Algebra(sig)
    even = alg.even()
    bits = even.bits
    rows = 203
    a = np.array([random_values(rng, 8, True) for _ in range(rows)])
    b = np.array([random_values(rng, 8, True) for _ in range(rows)])
    finite = np.array([[rng.uniform(-4.0, 4.0) for _ in range(8)] for _ in range(rows)])
    a[::3] = finite[::3]
    b[::3] = finite[::-3][: len(b[::3])]
    a[1::9, 2], b[2::9, 5], a[4::9, 0] = INF, NANS[0], -INF
    a[7::11] = 1e300
    b[7::11] = -1e300
    x, y = _layout_rows(layout, a), _layout_rows(layout, b)
    model = {
        "geometric": lambda u, v: ref.compact_product("geometric", u, bits, v, bits, bits, sig),
        "sandwich": lambda u, v: ref.compact_sandwich(u, bits, v, bits, bits, sig),
        "subtract": lambda u, v: ref.compact_sum(True, u, bits, v, bits, bits),
        "reverse": lambda u, v: ref.compact_select(u, bits, bits, ref.reverse_flips),
    }[plan]
    want = [model(u, v) for u, v in zip(x.tolist(), y.tolist())]
    f = {
        "geometric": alg.geometric(even, even, into=even),
        "sandwich": alg.sandwich(even, even, into=even),
        "subtract": alg.subtract(even, even),
        "reverse": alg.reverse(even),
    }[plan]
    args = (x,) if plan == "reverse" else (x, y)
    if into == "in place":
        if layout == "step 0":
            pytest.skip("a broadcast operand cannot be written")
        got = f(*args, out=x)
        assert got is x
    elif into == "strided":
        out = np.full((rows, 16), 5.0)
        f(*args, out=out[:, ::2])
        got = out[:, ::2]
        assert np.all(out[:, 1::2] == 5.0)
    else:
        got = f(*args)
    assert_same_bits(got, want)


# --- PGA and CGA ------------------------------------------------------------


def test_pga_points_and_motors_follow_the_stated_conventions():
    pga = qn.PGA()
    pts = np.array([[1.0, 2.0, 3.0], [-0.5, 0.0, 4.0]])
    assert_same_bits(pga.to_points(pga.points(pts)), pts)
    assert_same_bits(pga.to_directions(pga.directions(pts)), pts)
    # A half turn about z, right-handed, then a translation: exact in binary.
    half_turn = pga.motor([0.0, 0.0, 0.0, 1.0], [10.0, 20.0, 30.0])
    assert_same_bits(pga.apply(half_turn, pts), [[9.0, 18.0, 33.0], [10.5, 20.0, 34.0]])
    # Translation alone, and the rotation alone by axis and angle (a quarter turn about z takes x to y).
    assert_same_bits(pga.apply(pga.translator([1.0, -2.0, 0.5]), pts), pts + [1.0, -2.0, 0.5])
    quarter = pga.apply(pga.motor(axis=[0.0, 0.0, 2.0], angle=np.pi / 2), [[1.0, 0.0, 0.0]])
    np.testing.assert_allclose(quarter, [[0.0, 1.0, 0.0]], atol=1e-15)
    # The motor is T R, and apply is the sandwich of the embedded point: the same bits by hand.
    r = pga.rotor([0.5, 0.5, 0.5, 0.5])
    t = pga.translator([0.25, 3.0, -1.0])
    m = pga.motor([0.5, 0.5, 0.5, 0.5], [0.25, 3.0, -1.0])
    assert_same_bits(m, pga.geometric(pga.motor_set, pga.motor_set, pga.motor_set)(t, r))
    p = pga.points(pts)
    by_hand = pga.sandwich(pga.motor_set, pga.point_set, pga.point_set)(m, p)
    assert_same_bits(pga.apply(m, pts), pga.to_points(by_hand))
    # A rotation of (1, 0, 0) about the diagonal by a third of a turn is (0, 1, 0).
    np.testing.assert_allclose(pga.apply(r, [[1.0, 0.0, 0.0]]), [[0.0, 1.0, 0.0]], atol=1e-15)
    assert_same_bits(pga.compose(m, pga.motor()), m)


def test_cga_up_down_and_reflection_in_a_sphere():
    cga = qn.CGA()
    pts = np.array([[2.0, 0.0, 0.0], [0.0, 0.0, 0.5], [1.0, 2.0, 2.0]])
    up = cga.up(pts)
    # Null vectors: X . X = 0 through the scalar product.
    sp = cga.scalar_product(cga.vector_set, cga.vector_set)(up, up)
    assert_same_bits(sp, np.zeros((3, 1)))
    assert_same_bits(cga.down(up), pts)
    unit = cga.sphere([0.0, 0.0, 0.0], 1.0)
    # Inversion in the unit sphere: x / |x|^2. S X S scales the point by a
    # negative weight, so its zero coordinates come back as -0.0.
    assert_same_bits(cga.reflect(unit, pts), [[0.5, -0.0, -0.0], [-0.0, -0.0, 2.0], [1.0 / 9.0, 2.0 / 9.0, 2.0 / 9.0]])
    sig = cga.signature
    want = [
        ref.compact_sandwich(unit.tolist(), cga.vector_set.bits, x, cga.vector_set.bits, cga.vector_set.bits, sig)
        for x in up.tolist()
    ]
    assert_same_bits(cga.sandwich(cga.vector_set, cga.vector_set, cga.vector_set)(unit, up), want)


# --- (..., 3) points through one native pass --------------------------------


def special_points(rng, count):
    """(count, 3) coordinates: ordinary values, ±0.0, ±inf, subnormals and NaNs
    of their own payloads (a row of three different NaNs among them)."""
    pts = np.array([random_values(rng, 3, True) for _ in range(count)])
    pts[0] = NANS
    pts[1] = [NANS[2], NANS[0], NANS[1]]
    return pts


def pga_steps(pga, m, xyz):
    return pga.to_points(pga.sandwich(pga.motor_set, pga.point_set, pga.point_set)(m, pga.points(xyz)))


def cga_steps(cga, s, xyz):
    return cga.down(cga.sandwich(cga.vector_set, cga.vector_set, cga.vector_set)(s, cga.up(xyz)))


def pga_motors(rng, pga):
    general = pga.motor(np.array([0.5, -0.5, 0.5, 0.5]), [1.5, -2.0, 0.25])
    rotor = pga.rotor([0.0, 0.6, 0.0, 0.8])  # half its coefficients zero, some -0.0
    special = np.array(random_values(rng, len(pga.motor_set), True))
    return [general, rotor, special]


def cga_spheres(rng, cga):
    return [cga.sphere([0.5, -1.0, 2.0], 1.5), cga.sphere([0.0, 0.0, 0.0], 1.0), np.array(random_values(rng, 5, True))]


@pytest.mark.parametrize("model", ["pga", "cga"])
@pytest.mark.parametrize("count", [1, 4, 7, 1001])
def test_fused_points_have_the_bits_of_embedding_sandwich_and_extraction(model, count):
    rng = random.Random(count)
    if model == "pga":
        alg = qn.PGA()
        fused, steps, operands = alg.apply, pga_steps, pga_motors(rng, alg)
    else:
        alg = qn.CGA()
        fused, steps, operands = alg.reflect, cga_steps, cga_spheres(rng, alg)
    with np.errstate(all="ignore"):
        pts = special_points(rng, max(count, 2))[:count]
        for m in operands:
            # Against the three steps with m copied per point (no shared-m shortcut).
            copies = np.repeat(m[None, :], count, axis=0)
            want = steps(alg, copies, pts)
            assert_same_bits(fused(m, pts), want)
            assert_same_bits(fused(copies, pts), want)
            # Strided points, and a batch of (2, count) points under one m.
            wide = np.empty((count, 6))
            wide[:, ::2] = pts
            assert_same_bits(fused(m, wide[:, ::2]), want)
            assert_same_bits(fused(m, np.stack([pts, pts])), np.stack([want, want]))
        # A different m per point.
        ms = np.array([operands[i % len(operands)] for i in range(count)])
        assert_same_bits(fused(ms, pts), steps(alg, ms, pts))


def test_fused_points_against_the_model_with_special_coordinates():
    rng = random.Random(7)
    pga, cga = qn.PGA(), qn.CGA()
    with np.errstate(all="ignore"):
        pts = special_points(rng, 9)
        m = pga_motors(rng, pga)[0]
        moved = [
            ref.compact_sandwich(m.tolist(), pga.motor_set.bits, p, pga.point_set.bits, pga.point_set.bits, pga.signature)
            for p in pga.points(pts).tolist()
        ]
        assert_same_bits(pga.apply(m, pts), pga.to_points(np.array(moved)))
        s = cga_spheres(rng, cga)[0]
        moved = [
            ref.compact_sandwich(s.tolist(), cga.vector_set.bits, v, cga.vector_set.bits, cga.vector_set.bits, cga.signature)
            for v in cga.up(pts).tolist()
        ]
        assert_same_bits(cga.reflect(s, pts), cga.down(np.array(moved)))


def test_fused_points_refuse_wrong_shapes_before_writing():
    pga, cga = qn.PGA(), qn.CGA()
    m = pga.motor()
    for call in (
        lambda: pga.apply(m, np.ones((4, 2))),
        lambda: pga.apply(np.ones(7), np.ones((4, 3))),
        lambda: cga.reflect(np.ones(4), np.ones((4, 3))),
        lambda: cga.reflect(cga.sphere([0.0, 0.0, 0.0], 1.0), np.ones(4)),
    ):
        with pytest.raises(ValueError):
            call()


# --- dense work on the dense layout -------------------------------------------


@pytest.mark.parametrize("sig", [[1, 1, 1], [1, 1, 1, 1, -1], [1, 0, -1, 2, 1, 1, -3, 1], [1] * 10])
def test_products_on_the_dense_layout_are_geometric_product_wherever_operands_lie(sig):
    rng = random.Random(len(sig))
    alg = qn.Algebra(sig)
    d = alg.dense()
    gp = alg.geometric(d, d, d)
    rows = 3 if len(sig) == 10 else 9
    payloads = len(sig) <= 8
    a = np.array([random_values(rng, len(d), payloads) for _ in range(rows)])
    b = np.array([random_values(rng, len(d), payloads) for _ in range(rows)])
    with np.errstate(all="ignore"):
        want = np.asarray(qn.geometric_product(a, b, np.array(sig, dtype=np.int8)))
        assert_same_bits(gp(a, b), want)
        # Strided operands and a strided result.
        wide_a, wide_b = np.zeros((rows, 2 * len(d))), np.zeros((rows, 2 * len(d)))
        wide_a[:, ::2], wide_b[:, 1::2] = a, b
        assert_same_bits(gp(wide_a[:, ::2], wide_b[:, 1::2]), want)
        out = np.full((rows, 2 * len(d)), 7.0)
        gp(a, b, out=out[:, ::2])
        assert_same_bits(out[:, ::2], want)
        assert_same_bits(out[:, 1::2], np.full((rows, len(d)), 7.0))
        # The result written over an operand, and a result that is the other
        # operand shifted by one coefficient (they meet but are not the same).
        x = a.copy()
        assert gp(x, b, out=x) is x
        assert_same_bits(x, want)
        y = b.copy()
        assert_same_bits(gp(a, y, out=y), want)
        buf = np.zeros(len(d) + 1)
        buf[1:] = b[0]
        gp(a[0], buf[1:], out=buf[:-1])
        assert_same_bits(buf[:-1], want[0])


# --- inner, commutators, regressive, sums, complements ----------------------

NEW_PRODUCTS = ["inner", "commutator", "anticommutator", "regressive"]


@pytest.mark.parametrize("seed", range(10))
def test_new_products_sums_and_complements_have_the_models_bits(seed):
    rng = random.Random(100 + seed)
    n = rng.randint(0, 7)
    payloads = 2 <= n <= 8
    sig = random_signature(rng, n)
    alg = qn.Algebra(sig)
    a_set, b_set = random_set(rng, alg), random_set(rng, alg)
    rows = 9  # two lane groups of four and one left over
    a = np.array([random_values(rng, len(a_set), payloads) for _ in range(rows)])
    b = np.array([random_values(rng, len(b_set), payloads) for _ in range(rows)])
    for op in NEW_PRODUCTS:
        closure = alg.closure(op, a_set, b_set)
        assert set(closure.bits) == set(ref.compact_closure(op, a_set.bits, b_set.bits, n))
        for out_set in (closure, random_set(rng, alg)):
            if len(out_set) == 0:
                with pytest.raises(ValueError, match="reaches no blade"):
                    getattr(alg, op)(a_set, b_set)
                continue
            got = getattr(alg, op)(a_set, b_set, None if out_set is closure else out_set)(a, b)
            want = [ref.compact_product(op, x, a_set.bits, y, b_set.bits, out_set.bits, sig) for x, y in zip(a.tolist(), b.tolist())]
            assert_same_bits(got, want)
    for subtract, method in ((False, alg.add), (True, alg.subtract)):
        union = a_set.bits + tuple(x for x in b_set.bits if x not in a_set.bits)
        for into in (None, random_set(rng, alg)):
            ufunc = method(a_set, b_set, into)
            out_bits = union if into is None else into.bits
            want = [ref.compact_sum(subtract, x, a_set.bits, y, b_set.bits, out_bits) for x, y in zip(a.tolist(), b.tolist())]
            assert_same_bits(ufunc(a, b), want)
    unit = all(s in (1, -1) for s in sig)
    for kind in ("dual", "undual", "polarity"):
        if kind == "polarity" and not unit:
            with pytest.raises(ValueError, match=r"^polarity\(.*\)->\(.*\): "):
                alg.polarity(a_set)
            continue
        for into in (None, random_set(rng, alg)):
            ufunc = getattr(alg, kind)(a_set, into)
            # By default the complements of a's blades, by grade, then their generators in order.
            canonical = sorted(
                (((1 << n) - 1) & ~j for j in a_set.bits),
                key=lambda x: (x.bit_count(), [m for m in range(n) if x >> m & 1]),
            )
            out_bits = canonical if into is None else into.bits
            assert ufunc.signature == f"({len(a_set)})->({len(out_bits)})"
            want = [ref.compact_complement(kind, x, a_set.bits, out_bits, sig) for x in a.tolist()]
            assert_same_bits(ufunc(a), want)


@pytest.mark.parametrize("sig", [[1, 1, 1], [0, 1, 1, 1], [1, 1, 1, 1, -1], [-1, 1, 0, 2]])
def test_complements_invert_each_other_exactly_and_wedge_to_the_pseudoscalar(sig):
    alg = qn.Algebra(sig)
    full, every = alg.all(), alg.dimension - 1
    x = np.array([[*NANS, -0.0, 0.0, INF, -INF, 5e-324, 1.5][i % 9] for i in range(len(full))])
    dual, undual = alg.dual(full), alg.undual(full)
    assert_same_bits(undual(dual(x)), x)
    assert_same_bits(dual(undual(x)), x)
    # B ∧ dual(B) = I and undual(B) ∧ B = I for each blade B, without the metric.
    pseudo = alg.blades([every])
    wedge = alg.outer(full, full, pseudo)
    for i, blade in enumerate(full.bits):
        e = full.zeros()
        e[i] = 1.0
        assert wedge(e, dual(e)).tolist() == [1.0], alg.name(blade)
        assert wedge(undual(e), e).tolist() == [1.0], alg.name(blade)


@pytest.mark.parametrize(
    "sig, message",
    [([0, 1, 1, 1], "has no inverse"), ([1, 1, 1, 1, 0], "has no inverse"), ([1, 2, 1], "square to \\+1 or -1")],
)
def test_polarity_is_refused_by_the_factory_where_the_pseudoscalar_has_no_signed_inverse(sig, message, capfd):
    alg = qn.Algebra(sig)
    with pytest.raises(ValueError, match=r"^polarity\(.*\)->\(.*\): .*" + message):
        alg.polarity(alg.vectors())
    # The caller's error: no internal failure report on the way.
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("sig", [[1, 1, 1], [1, 1, 1, 1, -1], [-1, -1], [1, -1, 1, -1]])
def test_polarity_is_the_product_by_the_inverse_pseudoscalar(sig):
    alg = qn.Algebra(sig)
    rng = np.random.default_rng(len(sig))
    full = alg.all()
    x = rng.uniform(-2, 2, (5, len(full)))
    pseudo = alg.blades([alg.dimension - 1])
    i = np.array([1.0])
    i_squared = alg.geometric(pseudo, pseudo)(i, i)
    inverse = i / i_squared  # I⁻¹ = I / I², I² = ±1
    want = alg.geometric(full, pseudo, full)(x, inverse)
    assert_same_bits(alg.polarity(full, full)(x), want)


def commute_parts(alg, a_set, b_set, a, b):
    into = alg.all()
    ab = alg.geometric(a_set, b_set, into)(a, b)
    ba = alg.geometric(b_set, a_set, into)(b, a)
    return into, ab, ba


@pytest.mark.parametrize("sig", [[1, 1, 1], [0, 1, 1, 1], [1, 1, 1, 1, -1], [-1, 2, 0]])
def test_new_products_have_the_values_of_their_definitions(sig):
    alg = qn.Algebra(sig)
    rng = np.random.default_rng(7)
    a_set, b_set = alg.all(), alg.blades(grades=[1, 2])
    a = rng.uniform(-2, 2, (6, len(a_set)))
    b = rng.uniform(-2, 2, (6, len(b_set)))
    into, ab, ba = commute_parts(alg, a_set, b_set, a, b)
    assert np.allclose(alg.commutator(a_set, b_set, into)(a, b), (ab - ba) / 2, rtol=0, atol=1e-12)
    assert np.allclose(alg.anticommutator(a_set, b_set, into)(a, b), (ab + ba) / 2, rtol=0, atol=1e-12)
    lc = alg.left_contraction(a_set, b_set, into)(a, b)
    rc = alg.right_contraction(a_set, b_set, into)(a, b)
    sc = alg.scalar_product(a_set, b_set)(a, b)[..., 0]
    inner = np.asarray(alg.inner(a_set, b_set, into)(a, b))
    fat = lc + rc
    fat[..., 0] -= sc
    assert np.allclose(inner, fat, rtol=0, atol=1e-12)
    # The regressive product through the complements, spelled out.
    du = alg.dual(a_set, into), alg.dual(b_set, into)
    wedge = alg.outer(into, into, into)(du[0](a), du[1](b))
    want = alg.undual(into, into)(wedge)
    assert np.allclose(alg.regressive(a_set, b_set, into)(a, b), want, rtol=0, atol=1e-12)
    # Sums against NumPy on the zero-extended operands.
    ea, eb = alg.convert(a_set, into)(a), alg.convert(b_set, into)(b)
    assert_same_bits(alg.add(a_set, b_set, into)(a, b), ea + eb)
    assert_same_bits(alg.subtract(a_set, b_set, into)(a, b), ea - eb)


def test_join_of_pga_points_is_the_line_through_them_and_sums_keep_their_order():
    pga = qn.PGA()
    points = pga.point_set
    join = pga.regressive(points, points)
    assert join.signature == "(4),(4)->(6)"
    lines = pga.closure("regressive", points, points)
    assert lines == pga.blades(grades=2)
    # dual(e123) = -e0, dual(-e023) = -e1; (-e0) ∧ (-e0 - e1) = e01, and undual(e01) = e23:
    # the line through the origin and (1, 0, 0).
    got = dict(zip(lines.names, join(pga.points([0.0, 0.0, 0.0]), pga.points([1.0, 0.0, 0.0])).tolist()))
    assert {k: v for k, v in got.items() if v != 0} == {"e23": 1.0}
    # Joined the other way round, the opposite orientation.
    got = dict(zip(lines.names, join(pga.points([1.0, 0.0, 0.0]), pga.points([0.0, 0.0, 0.0])).tolist()))
    assert {k: v for k, v in got.items() if v != 0} == {"e23": -1.0}
    alg = qn.Algebra([1, 1, 1])
    a, b = alg.blades(["e2", "e1"]), alg.blades(["e3", "e1"])
    assert alg.add(a, b).signature == "(2),(2)->(3)"
    assert alg.add(a, a).signature == "(2),(2)->(2)"
    assert alg.add(a, b)(np.array([1.0, 2.0]), np.array([3.0, 4.0])).tolist() == [1.0, 6.0, 3.0]
    assert alg.add(a, b) is alg.add(a, b) and alg.dual(a) is alg.dual(a)


@pytest.mark.parametrize("model", ["cl3", "pga", "cga"])
def test_new_operations_have_kingdons_values_on_its_conventions(model):
    # A peer's values, where it is installed (not a test dependency): kingdon's dual in a
    # degenerate algebra and hodge elsewhere are the right complement, its polarity a I⁻¹.
    kingdon = pytest.importorskip("kingdon")
    alg, kalg = {
        "cl3": lambda: (qn.Algebra([1, 1, 1]), kingdon.Algebra(3, 0, 0)),
        "pga": lambda: (qn.PGA(), kingdon.Algebra(3, 0, 1)),
        "cga": lambda: (qn.CGA(), kingdon.Algebra(4, 1, 0)),
    }[model]()
    full = alg.all()
    rng = np.random.default_rng(3)
    a, b = rng.uniform(-1, 1, len(full)), rng.uniform(-1, 1, len(full))
    # kingdon keys a blade by the same bitmask, its generators in increasing order.
    ka = kalg.multivector(values=a.copy(), keys=tuple(full.bits))
    kb = kalg.multivector(values=b.copy(), keys=tuple(full.bits))

    def ours(m):
        out = np.zeros(len(full))
        for key, value in zip(m.keys(), m.values()):
            out[full.position(key)] = float(value)
        return out

    pairs = [
        (alg.regressive(full, full, full)(a, b), ka & kb),
        (alg.inner(full, full, full)(a, b), ka | kb),
        (alg.commutator(full, full, full)(a, b), ka.cp(kb)),
        (alg.anticommutator(full, full, full)(a, b), ka.acp(kb)),
        (alg.add(full, full)(a, b), ka + kb),
        (alg.subtract(full, full)(a, b), ka - kb),
        (alg.dual(full, full)(a), ka.hodge()),
        (alg.undual(full, full)(a), ka.unhodge()),
    ]
    if model != "pga":
        pairs.append((alg.polarity(full, full)(a), ka.polarity()))
    for got, theirs in pairs:
        assert np.allclose(got, ours(theirs), rtol=0, atol=1e-14)


# --- float32 -------------------------------------------------------------------

F32 = np.float32
F32_NANS = [np.array([bits], dtype=np.uint32).view(F32)[0] for bits in (0x7FC0_1234, 0xFFC0_ABCD, 0x7FE0_0001)]
F32_TINY = float(np.finfo(F32).smallest_subnormal)
ALL_OPERATIONS = [*OPERATIONS, "inner", "commutator", "anticommutator", "regressive"]


def assert_float32_bits(got, want):
    got = np.asarray(got)
    assert got.dtype == F32
    want = np.array(want, dtype=F32)
    assert got.shape == want.shape
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))


def random_float32(rng, count):
    """random_values for float32: zeros of either sign, infinities, float32 NaN
    payloads and subnormals, and values whose float32 products round."""
    out = []
    for _ in range(count):
        pick = rng.random()
        if pick < 0.25:
            out.append(F32(rng.choice([0.0, -0.0])))
        elif pick < 0.35:
            out.append(F32(rng.choice([INF, -INF, F32_TINY, -F32_TINY, 3e-39])) if rng.random() < 0.6 else rng.choice(F32_NANS))
        else:
            out.append(F32(rng.uniform(-4.0, 4.0)))
    return out


def float32_rows(rng, rows, size):
    return np.array([random_float32(rng, size) for _ in range(rows)], dtype=F32)


@pytest.mark.parametrize("seed", range(10))
def test_float32_products_are_computed_in_float32_in_the_float64_order(seed):
    # Each term's factor, product and sum rounded to float32, the same terms in
    # the same order with the same zero skips and NaN order as the float64
    # loop, on every route (the dense route's algebras included).
    rng = random.Random(500 + seed)
    n = rng.randint(0, 7)
    sig = random_signature(rng, n)
    alg = qn.Algebra(sig)
    a_set, b_set = random_set(rng, alg), random_set(rng, alg)
    a, b = float32_rows(rng, 6, len(a_set)), float32_rows(rng, 6, len(b_set))
    for op in ALL_OPERATIONS:
        out_set = alg.scalar() if op == "scalar" else alg.closure(op, a_set, b_set)
        if len(out_set) == 0:
            continue
        f = product_of(alg, op, a_set, b_set)
        with np.errstate(all="ignore"):
            got = f(a, b)
            want = [ref.compact_product(op, x, a_set.bits, y, b_set.bits, out_set.bits, sig, F32) for x, y in zip(a, b)]
        assert_float32_bits(got, want)


@pytest.mark.parametrize("seed", range(4))
def test_float32_sandwich_keeps_its_intermediate_in_float32(seed):
    rng = random.Random(600 + seed)
    sig = random_signature(rng, rng.randint(2, 5))
    alg = qn.Algebra(sig)
    m_set, x_set, out_set = random_set(rng, alg), random_set(rng, alg), random_set(rng, alg)
    m, x = float32_rows(rng, 9, len(m_set)), float32_rows(rng, 9, len(x_set))
    f = alg.sandwich(m_set, x_set, out_set)
    with np.errstate(all="ignore"):
        got = f(m, x)
        want = [ref.compact_sandwich(mm, m_set.bits, xx, x_set.bits, out_set.bits, sig, F32) for mm, xx in zip(m, x)]
    assert_float32_bits(got, want)
    # One m for the whole batch (stride 0) gives each pair's bits.
    with np.errstate(all="ignore"):
        assert_float32_bits(f(m[0], x), f(np.repeat(m[:1], len(x), axis=0), x))


def test_float32_selections_and_sums_flip_and_add_in_float32():
    sig = [1, -1, 0, 1]
    alg = qn.Algebra(sig)
    layout = alg.all()
    values = np.array([F32_NANS[0], -0.0, 0.0, INF, F32_TINY, *[i + 1.1 for i in range(11)]], dtype=F32)
    for method, flips in (("reverse", ref.reverse_flips), ("involute", ref.involution_flips), ("conjugate", ref.conjugate_flips)):
        assert_float32_bits(getattr(alg, method)(layout)(values), ref.compact_select(values, layout.bits, layout.bits, flips, F32))
    part = alg.blades(["e1", "e13", "1"])
    for kind in ("dual", "undual"):
        got = getattr(alg, kind)(part)(values[:3])
        want_set = alg.blades(sorted({alg.dimension - 1 - j for j in part.bits}))
        want = ref.compact_complement(kind, values[:3], part.bits, want_set.bits, sig, F32)
        assert_float32_bits(got, want)
    euclid = qn.Algebra([1, 1, -1])
    v = np.array([[F32_NANS[1], 2.0, -0.0]], dtype=F32)
    want_set = euclid.blades(sorted({7 - j for j in euclid.vectors().bits}))
    assert_float32_bits(
        euclid.polarity(euclid.vectors())(v), [ref.compact_complement("polarity", v[0], euclid.vectors().bits, want_set.bits, [1, 1, -1], F32)]
    )
    a_set, b_set = alg.blades(["1", "e1", "e2"]), alg.blades(["e2", "e12"])
    big = F32(np.finfo(F32).max)
    a = np.array([[big, F32_NANS[2], 1e-7], [-0.0, 1.0, F32_TINY]], dtype=F32)
    b = np.array([[big, F32_NANS[0]], [-0.0, F32_TINY]], dtype=F32)
    union = alg.blades(["1", "e1", "e2", "e12"])
    for method, subtract in (("add", False), ("subtract", True)):
        with np.errstate(all="ignore"):
            got = getattr(alg, method)(a_set, b_set)(a, b)
        assert_float32_bits(got, [ref.compact_sum(subtract, x, a_set.bits, y, b_set.bits, union.bits, F32) for x, y in zip(a, b)])
    # float32's own rounding: 1 + 2**-24 is 1 in float32 (it is not in float64).
    one = alg.add(alg.scalar(), alg.scalar())
    assert_float32_bits(one(np.array([1.0], F32), np.array([2.0**-24], F32)), [1.0])


def test_float32_dtype_rules_out_and_large_batches():
    alg = qn.Algebra([1, 1, 1])
    v = alg.vectors()
    gp = alg.geometric(v, v)
    rng = np.random.default_rng(7)
    a32 = rng.uniform(-1, 1, (3000, 3)).astype(F32)
    b32 = rng.uniform(-1, 1, (3000, 3)).astype(F32)
    got = gp(a32, b32)
    assert got.dtype == F32
    # A batch the pool splits: each element's bits are its own.
    assert_float32_bits(got[[0, 1234, 2999]], [gp(a32[i], b32[i]) for i in (0, 1234, 2999)])
    # Mixed with float64, or another real dtype: float64 from the cast operands, as before.
    for other in (b32.astype(np.float64), b32.astype(np.float16), (b32 * 10).astype(np.int32)):
        mixed = gp(a32, other)
        assert mixed.dtype == np.float64
        assert_same_bits(mixed, gp(a32.astype(np.float64), other.astype(np.float64)))
    # float16 alone is cast to float64 too: float32 is the only single precision loop.
    assert gp(a32.astype(np.float16), b32.astype(np.float16)).dtype == np.float64
    with pytest.raises(TypeError):
        gp(a32.astype(np.complex64), b32)
    # out=: the loop is picked by the inputs, as for NumPy's own ufuncs; a
    # float64 output receives the float32 results, widened exactly.
    out = np.full((3000, 4), 7.0, dtype=F32)
    assert gp(a32, b32, out=out) is out
    assert_float32_bits(out, got)
    wide = np.empty((3000, 4))
    assert gp(a32, b32, out=wide) is wide
    assert_same_bits(wide, got.astype(np.float64))
    # An output that is an input, element for element, and strided operands.
    r = alg.reverse(alg.all())
    x = np.arange(16, dtype=F32).reshape(2, 8)
    want = r(x)
    assert r(x, out=x) is x
    assert_float32_bits(x, want)
    s = np.arange(60, dtype=F32).reshape(10, 6)
    assert_float32_bits(gp(s[:, ::2], s[:, 1::2]), gp(np.ascontiguousarray(s[:, ::2]), np.ascontiguousarray(s[:, 1::2])))


def test_models_fused_pass_stays_float64_for_float32_points():
    pga = qn.PGA()
    pts = np.array([[1.0, 2.0, 3.0], [-0.5, 0.0, 4.0]], dtype=F32)
    motor = pga.motor([0.0, 0.0, 0.0, 1.0], [10.0, 20.0, 30.0])
    got = pga.apply(motor, pts)
    assert got.dtype == np.float64
    assert_same_bits(got, pga.apply(motor, pts.astype(np.float64)))


@pytest.mark.parametrize("sig", [[1, 1, 1, 1], [1, -1, 0, 2, 1]])
def test_float32_whole_multivectors_take_the_listed_terms_of_the_dense_route(sig):
    # Whole multivectors run on the dense kernel in float64; float32 takes the
    # listed terms, the same terms in the same order.
    rng = random.Random(len(sig))
    alg = qn.Algebra(sig)
    layout = alg.all()
    a, b = float32_rows(rng, 5, len(layout)), float32_rows(rng, 5, len(layout))
    with np.errstate(all="ignore"):
        got = alg.geometric(layout, layout)(a, b)
        want = [ref.compact_product("geometric", x, layout.bits, y, layout.bits, layout.bits, sig, F32) for x, y in zip(a, b)]
    assert_float32_bits(got, want)
