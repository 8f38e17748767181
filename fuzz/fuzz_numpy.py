#!/usr/bin/env python3
"""Property-based fuzzer of qor_numpy against the list API of qor_spectral_core.

Each example is one call of a qor_numpy function with operands drawn as a
hostile caller would pass them: batch shapes that broadcast (size-1 axes,
missing leading axes, empty batches), every memory layout NumPy allows
(C and Fortran order, sliced with steps, reversed, unaligned, stride-0
broadcasts), dtypes NumPy casts under `same_kind` (float64 of either byte
order, float32, float16, longdouble, ints, bools, nested lists), `out=` left
out, fresh, non-contiguous, float32 or aliasing an input, `where=` masks,
signatures shared or one per pair in int8, int16, int64, uint64 or bool with
entries in and out of the int8 range, and special doubles (both zeros, NaNs
with payloads, infinities, subnormals, any bit pattern).

The oracle: the call gives, bit for bit, what the list API gives for the
same float64 values pair by pair (the float64 NumPy casts the inputs to), or
the call fails with a ValueError naming a signature entry outside the int8
range, exactly when there is one, and then leaves out= (and any input it
aliases) as it was. add.reduce and add.accumulate are folded with add_n.

The target `algebra` draws algebras of up to 7 generators, blade sets,
operations of Algebra (products, sandwich, involutions, projections,
conversions) and operands as above, and compares each gufunc with the dense
geometric_product on the zero-extended operands bit for bit (or the tests'
model, for outer products and contractions of mixed grades); one example in
ten asks for a set or a product in an algebra of up to 59 generators, which
must be refused with a ValueError exactly past the stated size bounds.

Run:
  python fuzz/fuzz_numpy.py [--examples N] [--seed S] [--function NAME] [--minutes M]

--examples is the number of examples per function (200 unless given);
--seed makes the run repeatable (without it each run searches afresh);
--function runs one target (a name from TARGETS below); --minutes runs it in
rounds of N examples, seed after seed, for that long, and prints its figures:
examples, rounds, checks (the calls compared) and findings. The modules are
imported from sys.path as usual (PYTHONPATH for a build tree).
"""

import argparse
import math
import sys
import time
import traceback
import warnings
from pathlib import Path

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import seed as fixed_seed
from hypothesis import strategies as st

import qor_numpy as qn
import qor_spectral_core as q

# The tests' shared helpers.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import reference as ref  # noqa: E402
from support import SPECIAL_DOUBLES, from_bits  # noqa: E402

RANGE = "outside the int8 range -128..127"

# The tests' special doubles, and NaNs of another sign and payload, one of them signalling.
SPECIAL = [
    *SPECIAL_DOUBLES,
    from_bits(0xFFF8_0000_0000_0002),
    from_bits(0x7FF0_0000_0000_0001),  # signalling
]

doubles = st.one_of(
    st.sampled_from(SPECIAL),
    st.floats(-10.0, 10.0),
    st.integers(0, 2**64 - 1).map(from_bits),
)

FLOAT_DTYPES = [np.dtype(np.float64), np.dtype(">f8"), np.dtype(np.float32), np.dtype(np.float16), np.dtype(np.longdouble)]
INT_DTYPES = [np.dtype(t) for t in (np.int8, np.uint16, np.int32, np.int64, np.uint64)]


def bits(x):
    return np.ascontiguousarray(x).view(np.uint8)


def same_bits(got, want):
    got = np.asarray(got)
    want = np.asarray(want)
    return got.dtype == want.dtype and got.shape == want.shape and bits(got).tobytes() == bits(want).tobytes()


# ---------------------------------------------------------------------------
# Operands


@st.composite
def batch_shapes(draw, max_dims=3, max_len=3):
    return tuple(draw(st.lists(st.integers(0 if draw(st.booleans()) else 1, max_len), max_size=max_dims)))


@st.composite
def broadcastable(draw, shape):
    """A shape that broadcasts to `shape`: some leading axes dropped, some set to 1."""
    dropped = draw(st.integers(0, len(shape)))
    return tuple(1 if draw(st.integers(0, 3)) == 0 else n for n in shape[dropped:])


@st.composite
def laid_out(draw, x):
    """x (C-contiguous) with the same values in another memory layout."""
    how = draw(st.sampled_from(["c", "f", "stepped", "reversed", "unaligned"]))
    if x.ndim == 0:
        return x.copy()
    if how == "f":
        return np.asfortranarray(x)
    if how == "stepped":
        axis = draw(st.integers(0, x.ndim - 1))
        step = draw(st.sampled_from([2, 3, -2]))
        shape = list(x.shape)
        shape[axis] *= abs(step)
        big = np.zeros(shape, x.dtype)
        index = [slice(None)] * x.ndim
        index[axis] = slice(None, None, step)
        big[tuple(index)] = x
        return big[tuple(index)]
    if how == "reversed":
        return np.flip(np.flip(x).copy())
    if how == "unaligned":
        raw = np.zeros(x.nbytes + 1, np.uint8)
        view = raw[1:].view(x.dtype).reshape(x.shape)
        view[...] = x
        return view
    return x


@st.composite
def float_operand(draw, shape, core=(), kinds=("float", "float", "int", "bool", "list")):
    """An operand of the given shape + core in a drawn dtype and layout, and
    the float64 array NumPy casts it to."""
    full = shape + core
    size = int(np.prod(full, dtype=np.int64))
    kind = draw(st.sampled_from(kinds))
    if kind == "int":
        dtype = draw(st.sampled_from(INT_DTYPES))
        info = np.iinfo(dtype)
        values = draw(st.lists(st.integers(int(info.min), int(info.max)), min_size=size, max_size=size))
        x = np.array(values, dtype=dtype).reshape(full)
    elif kind == "bool":
        x = np.array(draw(st.lists(st.booleans(), min_size=size, max_size=size)), bool).reshape(full)
    else:
        dtype = draw(st.sampled_from(FLOAT_DTYPES)) if kind == "float" else np.dtype(np.float64)
        values = np.array(draw(st.lists(doubles, min_size=size, max_size=size)), np.float64).reshape(full)
        with np.errstate(all="ignore"):
            x = values.astype(dtype)
    with np.errstate(all="ignore"):
        as_float64 = x.astype(np.float64)
    if kind == "list" and size > 0:  # an empty list loses its shape
        return x.tolist(), as_float64
    return draw(laid_out(x)), as_float64


@st.composite
def out_mode(draw, shape, inputs):
    """None, or an out= array of the result shape: fresh (any layout),
    float32, or one of the float64 inputs of that very shape."""
    choices = ["none", "fresh", "float32"]
    aliases = [
        i for i, x in enumerate(inputs) if isinstance(x, np.ndarray) and x.dtype == np.float64
        and x.shape == shape and x.flags.writeable
    ]
    if aliases:
        choices.append("alias")
    mode = draw(st.sampled_from(choices))
    if mode == "none":
        return mode, None
    if mode == "alias":
        return mode, inputs[draw(st.sampled_from(aliases))]
    dtype = np.float32 if mode == "float32" else np.float64
    return mode, draw(laid_out(np.full(shape, -12345.5, dtype)))


def check_out(mode, out, got, want):
    """The result in its dtype, in the array returned and, with out=, in out."""
    if mode == "float32":
        with np.errstate(all="ignore"):
            want = want.astype(np.float32)
    assert same_bits(got, want), (got, want)
    if out is not None:
        assert got is out or (np.ndim(want) == 0 and got.base is None)
        assert same_bits(out, want)


def rows(x, batch, core):
    return np.broadcast_to(x, batch + core).reshape((int(np.prod(batch, dtype=np.int64)),) + core)


def quiet():
    """Casts of special values to narrower dtypes warn: not what is tested."""
    warnings.simplefilter("ignore")
    return np.errstate(all="ignore")


# ---------------------------------------------------------------------------
# Targets


@st.composite
def octonion_mul_case(draw):
    batch = draw(batch_shapes())
    a, a64 = draw(float_operand(draw(broadcastable(batch)), (8,)))
    b, b64 = draw(float_operand(draw(broadcastable(batch)), (8,)))
    shape = np.broadcast_shapes(a64.shape[:-1], b64.shape[:-1])
    mode, out = draw(out_mode(shape + (8,), [a, b]))
    return a, b, a64, b64, shape, mode, out


@given(octonion_mul_case())
def octonion_mul(case):
    a, b, a64, b64, shape, mode, out = case
    want = np.array(q.octonion_mul_n(rows(a64, shape, (8,)).tolist(), rows(b64, shape, (8,)).tolist()))
    with quiet():
        got = qn.octonion_mul(a, b, out=out)
    check_out(mode, out, got, want.reshape(shape + (8,)))


def vector_target(ufunc, list_fn):
    @st.composite
    def case(draw):
        batch = draw(batch_shapes())
        n = draw(st.integers(0, 10))
        v, v64 = draw(float_operand(batch, (n,)))
        mode, out = draw(out_mode(batch, [v]))
        return v, v64, batch, n, mode, out

    @given(case())
    def target(c):
        v, v64, batch, n, mode, out = c
        want = np.array(list_fn(rows(v64, batch, (n,)).tolist()), np.float64).reshape(batch)
        with quiet():
            got = ufunc(v, out=out)
        check_out(mode, out, got, want)

    return target


SIGNATURE_DTYPES = ["int8", "int16", "int64", "uint64", "bool", "list"]


@st.composite
def geometric_product_case(draw):
    m = draw(st.sampled_from([0, 1, 1, 2, 2, 3]))
    d = 2**m
    batch = draw(batch_shapes(max_len=4))
    a, a64 = draw(float_operand(draw(broadcastable(batch)), (d,)))
    b, b64 = draw(float_operand(draw(broadcastable(batch)), (d,)))
    # Shared (the common case) or one per pair, with entries outside int8 now and then.
    sig_shape = () if draw(st.integers(0, 2)) == 0 else draw(broadcastable(batch))
    kind = draw(st.sampled_from(SIGNATURE_DTYPES))
    size = int(np.prod(sig_shape + (m,), dtype=np.int64))
    small = st.sampled_from([-1, 0, 1, 2, -3, 127, -128])
    entry = {"bool": st.booleans(), "uint64": st.sampled_from([0, 1, 2, 127])}.get(kind, small)
    values = draw(st.lists(entry, min_size=size, max_size=size))
    # Now and then one entry outside int8, anywhere in the batch (a later
    # loop call than the first, often).
    wide = {"int16": (-(2**15), 2**15 - 1), "int64": (-(2**63), 2**63 - 1), "list": (-(2**63), 2**63 - 1), "uint64": (0, 2**64 - 1)}
    if size > 0 and kind in wide and draw(st.booleans()):
        lo, hi = wide[kind]
        bad = draw(st.one_of(st.integers(lo, -129) if lo < 0 else st.nothing(), st.integers(128, hi)))
        values[draw(st.integers(0, size - 1))] = bad
    dtype = np.int64 if kind == "list" else np.dtype(kind)
    sig = np.array(values, dtype=dtype).reshape(sig_shape + (m,))
    # An empty list would be float64 (or lose its shape).
    sig_given = sig.tolist() if kind == "list" and size > 0 else draw(laid_out(sig))
    shape = np.broadcast_shapes(a64.shape[:-1], b64.shape[:-1], sig.shape[:-1])
    mode, out = draw(out_mode(shape + (d,), [a, b]))
    outside = any(not -128 <= int(v) <= 127 for v in values)
    return a, b, sig_given, a64, b64, sig.astype(np.int64), outside, shape, d, mode, out


@given(geometric_product_case())
def geometric_product(case):
    a, b, sig, a64, b64, sig64, outside, shape, d, mode, out = case
    m = sig64.shape[-1]
    before = None if out is None else out.copy()
    bad = outside and int(np.prod(shape)) > 0
    if bad:
        try:
            with quiet():
                qn.geometric_product(a, b, sig, out=out)
        except ValueError as e:
            assert RANGE in str(e), e
        else:
            raise AssertionError("an entry outside int8 passed")
        if out is not None:
            assert same_bits(out, before), "a failed call wrote to out="
        return
    sigs = rows(sig64, shape, (m,))
    pairs = zip(rows(a64, shape, (d,)).tolist(), rows(b64, shape, (d,)).tolist(), sigs.tolist())
    want = np.array([q.geometric_product_n([x], [y], s)[0] for x, y, s in pairs], np.float64)
    with quiet():
        got = qn.geometric_product(a, b, sig, out=out)
    check_out(mode, out, got, want.reshape(shape + (d,)))


@st.composite
def elementwise_case(draw):
    batch = draw(batch_shapes())
    x, x64 = draw(float_operand(draw(broadcastable(batch))))
    y, y64 = draw(float_operand(draw(broadcastable(batch))))
    shape = np.broadcast_shapes(x64.shape, y64.shape)
    mode, out = draw(out_mode(shape, [x, y]))
    where = None
    if out is not None and mode != "alias" and draw(st.booleans()):
        where = np.array(draw(st.lists(st.booleans(), min_size=int(np.prod(shape)), max_size=int(np.prod(shape)))), bool).reshape(shape)
    return x, y, x64, y64, shape, mode, out, where


def masked(want, out, where):
    if where is None:
        return want
    return np.where(where, want, out)


@given(elementwise_case())
def add(case):
    x, y, x64, y64, shape, mode, out, where = case
    want = np.array(q.add_n(np.broadcast_to(x64, shape).ravel().tolist(), np.broadcast_to(y64, shape).ravel().tolist()))
    want = want.reshape(shape)
    if where is not None:
        with quiet():
            want = masked(want.astype(out.dtype), out.copy(), where).astype(np.float64)
    with quiet():
        got = qn.add(x, y, out=out, **({} if where is None else {"where": where}))
    check_out(mode, out, got, want)


@given(elementwise_case())
def spectral_flow_step(case):
    x, y, x64, y64, shape, mode, out, where = case
    pairs = zip(np.broadcast_to(x64, shape).ravel().tolist(), np.broadcast_to(y64, shape).ravel().tolist())
    steps = [q.spectral_flow_step(px, py) for px, py in pairs]
    want = [np.array([s[k] for s in steps], np.float64).reshape(shape) for k in (0, 1)]
    outs = None if out is None else (out, np.full(shape, 7.5, out.dtype))
    if where is not None:
        with quiet():
            want = [masked(w.astype(o.dtype), o.copy(), where).astype(np.float64) for w, o in zip(want, outs)]
    with quiet():
        # out=None is refused for two outputs: NumPy's rule.
        kwargs = {} if outs is None else {"out": outs}
        if where is not None:
            kwargs["where"] = where
        got = qn.spectral_flow_step(x, y, **kwargs)
    for k in (0, 1):
        check_out(mode, None if outs is None else outs[k], got[k], want[k])


# add's reductions cast ints and bools where ufuncs take attributes of their
# own (NumPy 2.2 on); before, NumPy refuses them.
FOLD_KINDS = ("float", "float", "int", "bool", "list") if hasattr(qn.add, "__dict__") else ("float",)


@st.composite
def fold_case(draw):
    batch = draw(batch_shapes(max_dims=2, max_len=4).filter(lambda s: len(s) > 0 and all(s)))
    x, x64 = draw(float_operand(batch, kinds=FOLD_KINDS))
    axis = draw(st.integers(-len(batch), len(batch) - 1))
    return x, x64, axis


@given(fold_case())
def add_fold(case):
    x, x64, axis = case
    moved = np.moveaxis(x64, axis, -1)
    acc = np.empty(moved.shape)
    for index in np.ndindex(moved.shape[:-1]):
        line = moved[index].tolist()
        sums = [line[0]]
        for v in line[1:]:
            sums.append(q.add_n([sums[-1]], [v])[0])
        acc[index] = sums
    with quiet():
        assert same_bits(qn.add.accumulate(x, axis=axis), np.moveaxis(acc, -1, axis))
        assert same_bits(qn.add.reduce(x, axis=axis), acc[..., -1])


@st.composite
def flow_case(draw):
    batch = draw(batch_shapes(max_dims=2))
    x, x64 = draw(float_operand(draw(broadcastable(batch))))
    y, y64 = draw(float_operand(draw(broadcastable(batch))))
    return x, y, x64, y64, draw(st.integers(0, 4))


@given(flow_case())
def spectral_flow(case):
    x, y, x64, y64, n = case
    shape = np.broadcast_shapes(x64.shape, y64.shape)
    starts = list(zip(np.broadcast_to(x64, shape).ravel().tolist(), np.broadcast_to(y64, shape).ravel().tolist()))
    want = np.array(q.spectral_flow_batch(starts, n), np.float64).reshape(shape + (n + 1, 2))
    with quiet():
        assert same_bits(qn.spectral_flow(x, y, n), want)



# ---------------------------------------------------------------------------
# The algebra layer: random algebras, blade sets, operations and operands.
# A product's oracle is the dense geometric_product on the operands
# zero-extended here (a blade outside a set is +0.0, which the dense product
# skips): the coefficients of the output set, bit for bit. An outer product
# or contraction keeps the terms of one grade of the dense product when both
# operands are homogeneous (the grade r + s, s - r or r - s part), and the
# scalar product is always the dense product's scalar; other operands go
# to the model of the tests. Sets past the size bounds are refused with a
# ValueError before anything is built.

ALGEBRA_OPERATIONS = [
    "geometric", "outer", "left_contraction", "right_contraction", "scalar", "sandwich",
    "reverse", "involute", "conjugate", "grade_projection", "convert", "to_dense", "from_dense",
]
BOUND_CHECKS = ["blades", "product", "sandwich"]
# The bounds the documentation states: blades in a set, blade pairs in a product.
MAX_BLADES = 2**20
MAX_TERMS = 2**22
# The calls compared and the examples run, for the closing figures.
FIGURES = {"checks": 0, "examples": 0}


def flip_signs(x, flips):
    """x with the sign bit of the flipped columns inverted (NaNs and zeros too)."""
    x = np.array(x, np.float64)
    cols = [i for i, f in enumerate(flips) if f]
    x.view(np.uint64)[..., cols] ^= np.uint64(1 << 63)
    return x


def extended(x64, bits, dim):
    out = np.zeros(x64.shape[:-1] + (dim,))
    out[..., list(bits)] = x64
    return out


@st.composite
def blade_sets(draw, alg):
    how = draw(st.sampled_from(["listed", "listed", "listed", "grades", "even", "odd", "dense", "all"]))
    dim = alg.dimension
    if how == "listed":
        order = draw(st.permutations(range(dim)))
        return alg.blades(order[: draw(st.integers(1, dim))])
    if how == "grades":
        return alg.blades(grades=draw(st.lists(st.integers(0, alg.n), min_size=1, max_size=3)))
    if alg.n == 0 and how == "odd":
        return alg.scalar()
    return getattr(alg, how)()


@st.composite
def compact_operand(draw, batch, layout, payloads):
    x, x64 = draw(float_operand(draw(broadcastable(batch)), (len(layout),)))
    if not payloads:
        # Outside 2 to 8 generators which of two NaNs passes is the dense
        # kernel's own: NaNs here are only those the products make.
        x64 = np.where(np.isnan(x64), 1.5, x64)
        x = x64 if draw(st.booleans()) else draw(laid_out(np.ascontiguousarray(x64)))
    return x, x64


@st.composite
def algebra_case(draw):
    if draw(st.integers(0, 9)) == 0:
        return ("bound", draw(bound_case()))
    n = draw(st.integers(0, 7))
    first = draw(st.sampled_from([0, 1, 1, 3]))
    sig = draw(st.lists(st.sampled_from([1, 1, -1, 0, 2, -3, 127, -128]), min_size=n, max_size=n))
    alg = qn.Algebra(sig, first=first)
    payloads = 2 <= n <= 8
    op = draw(st.sampled_from(ALGEBRA_OPERATIONS))
    a_set = alg.dense() if op == "from_dense" else draw(blade_sets(alg))
    b_set = draw(blade_sets(alg))
    into = draw(st.one_of(st.none(), blade_sets(alg)))
    if op in ("convert", "from_dense"):
        into = b_set
    batch = draw(batch_shapes(max_dims=2))
    a, a64 = draw(compact_operand(batch, a_set, payloads))
    b, b64 = draw(compact_operand(batch, b_set, payloads))
    grades = draw(st.lists(st.integers(0, n), min_size=1, max_size=3))
    return ("call", (alg, sig, op, a_set, b_set, into, a, a64, b, b64, grades, draw(st.integers(0, 3))))


@st.composite
def bound_case(draw):
    """A request in a large algebra whose size is counted here: refused past
    the bounds; made (and only made where small) within them."""
    n = draw(st.integers(9, 59))
    kind = draw(st.sampled_from(BOUND_CHECKS))
    grades = sorted(set(draw(st.lists(st.integers(0, n), min_size=1, max_size=3))))
    other = sorted(set(draw(st.lists(st.integers(0, min(n, 4)), min_size=1, max_size=2))))
    # Sets of the first j and k bitmasks, j k just past the product bound.
    k = draw(st.integers(64, 50_000))
    j = MAX_TERMS // k + 1 + draw(st.integers(0, 2))
    return n, kind, grades, other, j, k, draw(st.sampled_from(["geometric", "outer", "closure", "sandwich"]))


def count(n, grades):
    return sum(math.comb(n, g) for g in grades)


def refused(make, words):
    try:
        make()
    except ValueError as e:
        assert words in str(e), e
    else:
        raise AssertionError(f"made past the bound ({words})")
    FIGURES["checks"] += 1


def check_bound(case):
    n, kind, grades, other, j, k, product = case
    alg = qn.Algebra([1] * n)
    size = count(n, grades)
    if kind == "blades":
        if size > MAX_BLADES:
            refused(lambda: alg.blades(grades=grades), "blade set holds")
        elif size <= 4096:
            assert len(alg.blades(grades=grades)) == size
            FIGURES["checks"] += 1
        if n >= 21:
            # A set listed past the bound, read no further than one item past it.
            refused(lambda: qn.BladeSet(alg, range(MAX_BLADES + 1 + j % 3)), "blade set holds")
        return
    if n >= 23:
        left, right = qn.BladeSet(alg, range(j)), qn.BladeSet(alg, range(k))
        make = {
            "geometric": lambda: alg.geometric(left, right),
            "outer": lambda: alg.outer(right, left),
            "closure": lambda: alg.closure("left_contraction", left, right),
            "sandwich": lambda: alg.sandwich(right, left),
        }[product]
        refused(make, "a product combines")
    # A set of the small grades with one of the drawn grades, when the latter
    # can be made quickly.
    small = count(n, other)
    if size > 50_000:
        return
    left, right = alg.blades(grades=other), alg.blades(grades=grades)
    pairs = small * size
    if kind == "sandwich":
        make = lambda: alg.sandwich(left, right)  # noqa: E731
    else:
        make = lambda: alg.geometric(left, right)  # noqa: E731
    if pairs > MAX_TERMS:
        refused(make, "a product combines")
    elif pairs <= 20_000 and (kind != "sandwich" or small * small * size <= 200_000):
        make()
        FIGURES["checks"] += 1


def ufunc_for(alg, op, a_set, b_set, into, grades):
    """The gufunc, its output set and the operands it takes (1 or 2)."""
    if op == "scalar":
        return alg.scalar_product(a_set, b_set), alg.scalar(), 2
    if op in ("geometric", "outer", "left_contraction", "right_contraction"):
        out = into if into is not None else alg.closure(op, a_set, b_set)
        return getattr(alg, op)(a_set, b_set, into), out, 2
    if op == "sandwich":
        out = into
        if out is None:
            out = alg.closure("geometric", alg.closure("geometric", a_set, b_set), a_set)
        return alg.sandwich(a_set, b_set, into), out, 2
    if op == "grade_projection":
        out = alg.blades([b for b in a_set.bits if b.bit_count() in grades])
        return alg.grade_projection(a_set, grades), out, 1
    if op == "to_dense":
        return alg.to_dense(a_set), alg.dense(), 1
    if op in ("convert", "from_dense"):
        return (alg.convert(a_set, into) if op == "convert" else alg.from_dense(into)), into, 1
    return getattr(alg, op)(a_set), a_set, 1


FLIPS = {
    "reverse": lambda b: b.bit_count() % 4 in (2, 3),
    "involute": lambda b: b.bit_count() % 2 == 1,
    "conjugate": lambda b: b.bit_count() % 4 in (1, 2),
}
GRADE_OF = {
    "outer": lambda r, s: r + s,
    "left_contraction": lambda r, s: s - r,
    "right_contraction": lambda r, s: r - s,
}


def expected(alg, sig, op, a_set, b_set, out_set, a64, b64, shape):
    dim = alg.dimension
    sig8 = np.array(sig, np.int8)
    cols = list(out_set.bits)
    if op in FLIPS:
        return flip_signs(a64, [FLIPS[op](b) for b in a_set.bits])
    if op in ("grade_projection", "convert", "to_dense", "from_dense"):
        return extended(a64, a_set.bits, dim)[..., cols]
    ea, eb = extended(a64, a_set.bits, dim), extended(b64, b_set.bits, dim)
    if op == "sandwich":
        middle = np.asarray(qn.geometric_product(ea, eb, sig8))
        reversed_m = flip_signs(ea, [FLIPS["reverse"](b) for b in range(dim)])
        return np.asarray(qn.geometric_product(middle, reversed_m, sig8))[..., cols]
    dense = np.asarray(qn.geometric_product(ea, eb, sig8))
    if op in ("geometric", "scalar"):
        return dense[..., cols]
    if len(a_set.grades) == 1 and len(b_set.grades) == 1:
        g = GRADE_OF[op](a_set.grades[0], b_set.grades[0])
        # Only the kept terms reach grade g; a blade of another grade is +0.0.
        return np.where([b.bit_count() == g for b in cols], dense[..., cols], 0.0)
    rows_a, rows_b = rows(a64, shape, (len(a_set),)), rows(b64, shape, (len(b_set),))
    want = [
        ref.compact_product(op, x, a_set.bits, y, b_set.bits, out_set.bits, sig)
        for x, y in zip(rows_a.tolist(), rows_b.tolist())
    ]
    return np.array(want, np.float64).reshape(shape + (len(out_set),))


def single_precision(operands):
    """Whether every operand is float32 (any byte order): the float32 loop's
    operands, computed in float32."""
    return all(isinstance(x, (np.ndarray, np.generic)) and x.dtype.type is np.float32 for x in operands)


def expected_float32(op, sig, a_set, b_set, out_set, a, b, shape):
    """The float32 model row by row: the float64 model's sequence with every
    operation rounded to float32."""
    f32 = np.float32
    rows_a = rows(a, shape, (len(a_set),))
    if op in FLIPS:
        want = [ref.compact_select(x, a_set.bits, out_set.bits, FLIPS[op], f32) for x in rows_a]
    elif op in ("grade_projection", "convert", "to_dense", "from_dense"):
        want = [ref.compact_select(x, a_set.bits, out_set.bits, lambda _: False, f32) for x in rows_a]
    else:
        rows_b = rows(b, shape, (len(b_set),))
        with np.errstate(all="ignore"):
            if op == "sandwich":
                want = [ref.compact_sandwich(x, a_set.bits, y, b_set.bits, out_set.bits, sig, f32) for x, y in zip(rows_a, rows_b)]
            else:
                want = [ref.compact_product(op, x, a_set.bits, y, b_set.bits, out_set.bits, sig, f32) for x, y in zip(rows_a, rows_b)]
    return np.array(want, f32).reshape(shape + (len(out_set),))


@given(algebra_case())
def algebra(case):
    FIGURES["examples"] += 1
    kind, body = case
    if kind == "bound":
        check_bound(body)
        return
    alg, sig, op, a_set, b_set, into, a, a64, b, b64, grades, out_pick = body
    try:
        with quiet():
            ufunc, out_set, nin = ufunc_for(alg, op, a_set, b_set, into, grades)
    except ValueError as e:
        # Only a result of no blade has no gufunc (its core dimension would be 0).
        assert "no blade" in str(e), e
        return
    operands, operands64 = [a, b][:nin], [a64, b64][:nin]
    shape = np.broadcast_shapes(*(x.shape[:-1] for x in operands64))
    if single_precision(operands):
        want = expected_float32(op, sig, a_set, b_set, out_set, a, b, shape)
    else:
        want = expected(alg, sig, op, a_set, b_set, out_set, a64, b64, shape)
    want = np.broadcast_to(want, shape + (len(out_set),))
    out = None
    mode = "none"
    if out_pick == 1:
        mode, out = "fresh", np.full(shape + (len(out_set),), -12345.5)
    elif out_pick == 2:
        # An input that is also the output, where shapes and layouts allow.
        alias = [x for x in operands if isinstance(x, np.ndarray) and x.dtype == np.float64
                 and x.shape == shape + (len(out_set),) and x.flags.writeable]
        if alias:
            mode, out = "alias", alias[0]
    with quiet():
        got = ufunc(*operands, out=out) if out is not None else ufunc(*operands)
    if out is not None and single_precision(operands):
        # The inputs pick the loop: float32 results, widened exactly into a float64 out.
        want = want.astype(out.dtype)
    check_out(mode, out, got, np.ascontiguousarray(want))
    assert ufunc.__name__.startswith({"scalar": "scalar"}.get(op, op if op not in ("to_dense", "from_dense") else "convert"))
    FIGURES["checks"] += 1


TARGETS = {
    "octonion_mul": octonion_mul,
    "octonion_norm": vector_target(qn.octonion_norm, q.octonion_norm_n),
    "norm_squared": vector_target(qn.norm_squared, q.e8_norms_squared_n),
    "geometric_product": geometric_product,
    "add": add,
    "add_fold": add_fold,
    "spectral_flow_step": spectral_flow_step,
    "spectral_flow": spectral_flow,
    "algebra": algebra,
}


def run_for(target, name, args):
    """Rounds of --examples examples from seeds --seed, --seed + 1, ... until
    --minutes have passed; a failing round is reported and counted, and the
    search goes on with the next seed."""
    start = time.monotonic()
    rounds = findings = 0
    first = args.seed if args.seed is not None else 0
    while time.monotonic() - start < args.minutes * 60:
        try:
            fixed_seed(first + rounds)(target)()
        except Exception:  # noqa: BLE001 - a finding, reported with its seed
            findings += 1
            print(f"finding in round {rounds} (seed {first + rounds}):", flush=True)
            traceback.print_exc()
        rounds += 1
    minutes = (time.monotonic() - start) / 60
    print(
        f"{FIGURES['examples']} examples of {name} in {rounds} rounds (seeds {first} to"
        f" {first + rounds - 1}) over {minutes:.1f} minutes, {FIGURES['checks']} checks,"
        f" {findings} findings",
        flush=True,
    )
    return 1 if findings else 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--examples", type=int, default=200)
    parser.add_argument("--seed", type=int)
    parser.add_argument("--function", choices=sorted(TARGETS))
    parser.add_argument("--minutes", type=float, help="run one --function for this long")
    args = parser.parse_args(argv)
    names = [args.function] if args.function else list(TARGETS)
    profile = settings(
        max_examples=args.examples,
        deadline=None,
        database=None,
        print_blob=True,
        suppress_health_check=list(HealthCheck),
    )
    if args.minutes is not None:
        if args.function is None:
            parser.error("--minutes needs --function")
        return run_for(profile(TARGETS[args.function]), args.function, args)
    for name in names:
        target = profile(TARGETS[name])
        if args.seed is not None:
            target = fixed_seed(args.seed)(target)
        FIGURES["checks"] = 0
        target()
        seeded = f"seed {args.seed}" if args.seed is not None else "random seed"
        print(f"{args.examples} examples of {name} ({seeded}), no difference", flush=True)
        if FIGURES["checks"]:
            print(f"{FIGURES['checks']} calls of {name} compared", flush=True)
    return 0

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
