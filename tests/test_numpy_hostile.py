"""qor_numpy against a hostile caller: a geometric product that fails leaves out= (and an
input it aliases) as it was however NumPy cuts the batch into loop calls; reductions and
accumulations cast ints and bools to float64 as calls do; spectral_flow casts as the ufuncs
cast."""

import pytest

np = pytest.importorskip("numpy")
qn = pytest.importorskip("qor_numpy")

from support import assert_same_bits, float64_bits  # noqa: E402

SENTINEL = -12345.5
RANGE = "outside the int8 range -128..127"


def rng_array(shape, seed):
    return np.random.default_rng(seed).standard_normal(shape)


def per_pair_products(q, a, b, sig):
    """The list API, one pair at a time, over the broadcast batch (signature last axis)."""
    d = a.shape[-1]
    batch = np.broadcast_shapes(a.shape[:-1], b.shape[:-1], sig.shape[:-1])
    a = np.broadcast_to(a, batch + (d,)).reshape(-1, d)
    b = np.broadcast_to(b, batch + (d,)).reshape(-1, d)
    s = np.broadcast_to(sig, batch + sig.shape[-1:]).reshape(-1, sig.shape[-1])
    rows = [
        q.geometric_product_n([x.tolist()], [y.tolist()], [int(v) for v in z])[0]
        for x, y, z in zip(a, b, s)
    ]
    return np.array(rows, dtype=np.float64).reshape(batch + (d,))


# ---------------------------------------------------------------------------
# geometric_product: every signature entry is checked before the first output
# double is written


def one_per_row(bad):
    """(2, 2, d) multivectors with one signature per row, (2, 1, 1): the issue's layout."""
    a = np.ones((2, 2, 2))
    sig = np.array([[[1]], [[bad]]])
    return a, a.copy(), sig


def nested_lists(bad):
    a = np.ones((2, 2, 2))
    return a, a.copy(), [[[1]], [[bad]]]


def sliced_batch(bad):
    """A (3, 5) batch NumPy cannot merge into one axis, a signature per pair."""
    a = rng_array((6, 5, 4), 1)[::2]
    b = rng_array((3, 5, 4), 2)
    sig = np.ones((3, 5, 2), dtype=np.int64)
    sig[2, 3, 1] = bad
    return a, b, sig


def transposed_signatures(bad):
    """Per-pair signatures read through a transposed (non-contiguous) view."""
    a = rng_array((4, 3, 8), 3)
    b = rng_array((4, 3, 8), 4)
    sig = np.ones((3, 4, 3), dtype=np.int64).transpose(1, 0, 2)
    sig[3, 2, 0] = bad
    return a, b, sig


LAYOUTS = {
    "one signature per row (k,1,m)": one_per_row,
    "nested lists": nested_lists,
    "sliced (3,5) batch": sliced_batch,
    "transposed signatures": transposed_signatures,
}


def out_for(a, b, sig):
    d = np.asarray(a).shape[-1]
    shape = np.broadcast_shapes(
        np.shape(a)[:-1], np.shape(b)[:-1], np.shape(sig)[:-1]
    ) + (d,)
    return np.full(shape, SENTINEL)


BAD_ENTRIES = [(1000, np.int64), (-129, np.int16), (128, np.uint64), (2**63 - 1, np.int64)]


@pytest.mark.parametrize(
    ("layout", "bad", "dtype"),
    [
        (layout, bad, dtype)
        for layout in LAYOUTS
        for bad, dtype in BAD_ENTRIES
        if layout != "nested lists" or dtype is np.int64  # a list of ints is int64
    ],
    ids=lambda v: v if isinstance(v, str) else getattr(v, "__name__", str(v)),
)
def test_failed_product_writes_no_output(layout, bad, dtype):
    a, b, sig = LAYOUTS[layout](bad)
    if not isinstance(sig, list):
        sig = sig.astype(dtype)
    out = out_for(a, b, sig)
    with pytest.raises(ValueError, match=f"signature entry [0-9] is {bad}, {RANGE}"):
        qn.geometric_product(a, b, sig, out=out)
    assert (float64_bits(out) == float64_bits(SENTINEL)).all()


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("operand", [0, 1])
def test_failed_product_in_place_keeps_its_input(layout, operand):
    a, b, sig = LAYOUTS[layout](1000)
    shape = out_for(a, b, sig).shape
    # The operand as it is where it can be the output (the sliced view stays
    # sliced), else a copy broadcast to the output's shape.
    inputs = [
        x if x.shape == shape and x.flags.writeable else np.array(np.broadcast_to(x, shape))
        for x in (np.asarray(a), np.asarray(b))
    ]
    before = inputs[operand].copy()
    with pytest.raises(ValueError, match=f"is 1000, {RANGE}"):
        qn.geometric_product(inputs[0], inputs[1], sig, out=inputs[operand])
    assert_same_bits(inputs[operand], before)


def test_failed_product_with_the_signature_core_axis_first():
    # axes= puts each core dimension first: the signatures are the columns
    # of a (m, 3, 5) array, one per pair of a sliced (3, 5) batch.
    a = rng_array((4, 6, 5), 5)[:, ::2]
    b = rng_array((4, 3, 5), 6)
    sig = np.ones((2, 3, 5), dtype=np.int64)
    sig[1, 2, 4] = -200
    out = np.full((4, 3, 5), SENTINEL)
    with pytest.raises(ValueError, match=f"signature entry 1 is -200, {RANGE}"):
        qn.geometric_product(a, b, sig, out=out, axes=[(0,), (0,), (0,), (0,)])
    assert (float64_bits(out) == float64_bits(SENTINEL)).all()


@pytest.mark.parametrize("layout", LAYOUTS)
def test_products_in_every_layout_match_the_list_api(q, layout):
    # The same layouts with every entry in range: the bits of the list API.
    a, b, sig = LAYOUTS[layout](-1)
    want = per_pair_products(q, np.asarray(a), np.asarray(b), np.asarray(sig))
    assert_same_bits(qn.geometric_product(a, b, sig), want)
    out = out_for(a, b, sig)
    assert qn.geometric_product(a, b, sig, out=out) is out
    assert_same_bits(out, want)


def test_signature_errors_keep_numpy_order():
    # A call with a shape error and a bad signature entry reports the shape
    # error NumPy finds first, as a call with a good signature would.
    sig = np.array([[1, 1], [1, 1000]])
    with pytest.raises(ValueError, match="multivectors of 8 coefficients"):
        qn.geometric_product(np.ones((2, 8)), np.ones((2, 8)), sig)
    with pytest.raises(TypeError, match="complex128"):
        qn.geometric_product(np.ones((2, 4), complex), np.ones((2, 4)), sig)


def test_explicit_loops_and_casts_are_checked_as_their_loop_sees_them():
    a = np.ones((3, 2))
    # uint64 entries forced through the int64 loop wrap to -1: in range.
    sig = np.array([[1], [2**64 - 1], [1]], dtype=np.uint64)
    got = qn.geometric_product(a, a, sig, signature=(None, None, np.int64, None))
    want = qn.geometric_product(a, a, np.array([[1], [-1], [1]], np.int8))
    assert_same_bits(got, want)
    # Floats cast unsafely to the int64 loop are checked as the ints they
    # become, one signature per row of a (3, 2) batch.
    pairs = np.ones((3, 2, 2))
    out = np.full((3, 2, 2), SENTINEL)
    with pytest.raises(ValueError, match=f"signature entry 0 is 300, {RANGE}"):
        qn.geometric_product(pairs, pairs, np.array([[[1.5]], [[1.0]], [[300.7]]]), out=out, casting="unsafe")
    assert (float64_bits(out) == float64_bits(SENTINEL)).all()

def test_int8_and_bool_signatures_per_pair(q):
    a = rng_array((3, 2), 7)
    for sig in (np.array([[1], [-128], [127]], np.int8), np.array([[True], [False], [True]])):
        want = per_pair_products(q, a, a, sig.astype(np.int64))
        assert_same_bits(qn.geometric_product(a, a, sig), want)


def test_geometric_product_stays_a_ufunc_that_defers_to_overrides():
    g = qn.geometric_product
    assert isinstance(g, np.ufunc)
    assert (g.__name__, g.nin, g.nout, g.signature) == ("geometric_product", 3, 1, "(d),(d),(m)->(d)")
    seen = []

    class Tagged:
        def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
            seen.append(inputs[2])
            return ("handled", ufunc.__name__, method)

    bad = [[1], [1000]]
    # An override anywhere (an input or out=) gets the call with the
    # signature as given: it is not converted or checked first.
    assert g(Tagged(), np.ones((2, 2)), bad) == ("handled", "geometric_product", "__call__")
    assert g(np.ones((2, 2)), np.ones((2, 2)), bad, out=Tagged())[0] == "handled"
    assert seen[0] is bad and seen[1] is bad


# ---------------------------------------------------------------------------
# add.reduce, add.accumulate and add.reduceat: ints and bools cast to float64


# Ufuncs take attributes of their own from NumPy 2.2 on, which is where add's
# reductions are made to cast; on NumPy 2.1 they refuse ints as NumPy decides.
needs_ufunc_attributes = pytest.mark.skipif(
    not hasattr(qn.add, "__dict__"), reason="NumPy < 2.2: ufuncs have no attributes of their own"
)


def fold(q, values):
    """Left-to-right sums through the list API, the first value as the start."""
    acc = [float(values[0])]
    for v in values[1:]:
        acc.append(q.add_n([acc[-1]], [float(v)])[0])
    return acc


INTEGER_INPUTS = [
    np.array([True, False, True, True]),
    np.array([-3, 7, 100, -128], dtype=np.int8),
    np.array([1, 2, 3, 250], dtype=np.uint8),
    np.array([2**53 + 1, 1, -(2**62), 3], dtype=np.int64),  # casts that round
    np.array([2**64 - 1, 2**63 + 5, 7], dtype=np.uint64),
    np.arange(10, dtype=np.int32),
]


@needs_ufunc_attributes
@pytest.mark.parametrize("x", INTEGER_INPUTS, ids=lambda x: str(x.dtype))
def test_reductions_cast_ints_and_bools_like_calls(q, x):
    want = fold(q, x.astype(np.float64).tolist())
    assert_same_bits(qn.add.accumulate(x), want)
    assert_same_bits(qn.add.reduce(x), want[-1])
    assert_same_bits(qn.add.reduce(x.tolist() if x.dtype != np.uint64 else x), want[-1])
    assert_same_bits(qn.add.reduceat(x, [0, 2]), [fold(q, x[:2].tolist())[-1], fold(q, x[2:].tolist())[-1]])
    # A call casts the same way.
    assert_same_bits(qn.add(x[:-1], x[1:]), q.add_n(x[:-1].astype(float).tolist(), x[1:].astype(float).tolist()))


@needs_ufunc_attributes
def test_reductions_over_axes_of_int_arrays(q):
    x = np.arange(24, dtype=np.int16).reshape(2, 3, 4) * 1009
    cols = [fold(q, x[i, :, j].tolist())[-1] for i in range(2) for j in range(4)]
    assert_same_bits(qn.add.reduce(x, axis=1), np.array(cols).reshape(2, 4))
    assert_same_bits(qn.add.reduce(x, axis=1, keepdims=True), np.array(cols).reshape(2, 1, 4))
    acc = qn.add.accumulate(x, axis=2)
    assert acc.dtype == np.float64
    assert_same_bits(acc[1, 2], fold(q, x[1, 2].tolist()))


def test_reductions_keep_what_the_caller_chose(q):
    x = np.arange(5)
    # out= and dtype= decide as before.
    out = np.zeros(())
    assert qn.add.reduce(x, out=out) is out
    assert_same_bits(out, 10.0)
    assert_same_bits(qn.add.reduce(x, dtype=np.float64), 10.0)
    with pytest.raises(TypeError):
        qn.add.reduce(x, dtype=np.int64)

    class Tagged:
        def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
            return ("handled", method, kwargs.get("dtype"))

    assert qn.add.reduce(Tagged()) == ("handled", "reduce", None)
    assert qn.add.accumulate(Tagged()) == ("handled", "accumulate", None)


# ---------------------------------------------------------------------------
# spectral_flow casts as the ufuncs do


def test_spectral_flow_casts_same_kind(q):
    x0 = np.array([0.5, 2.0], dtype=np.longdouble)
    y0 = np.longdouble(1.0) / 3
    got = qn.spectral_flow(x0, y0, 3)
    want = q.spectral_flow_batch([(0.5, float(np.float64(y0))), (2.0, float(np.float64(y0)))], 3)
    assert_same_bits(got, np.array(want))
    # The ufuncs take the same dtypes.
    assert_same_bits(qn.spectral_flow_step(x0, y0)[0], [t[1][0] for t in want])
    with pytest.raises(TypeError, match="cannot cast y0 from dtype\\('complex128'\\) to dtype\\('float64'\\) with casting rule 'same_kind'"):
        qn.spectral_flow(1.0, 1j, 2)
    assert "same_kind" in qn.spectral_flow.__doc__
