"""qor_numpy: the kernels as NumPy ufuncs give the list API's bits, with NumPy's own
broadcasting, out=, axes=, where= and casting, and every error before any output exists."""

import ctypes
import ctypes.util
import os
import tracemalloc

import pytest

from support import SPECIAL_DOUBLES, assert_same_bits, from_bits, import_qor_numpy

pytestmark = pytest.mark.concurrency

np = pytest.importorskip("numpy")
qn = import_qor_numpy()
hyp = pytest.importorskip("hypothesis")
st = pytest.importorskip("hypothesis.strategies")
given = hyp.given

import reference as ref  # noqa: E402
from reference import hexed  # noqa: E402


# Doubles for the differential tests: the edge cases, NaNs with chosen sign and
# payload (quiet and signalling), and any bit pattern at all.
doubles = st.one_of(
    st.sampled_from(SPECIAL_DOUBLES),
    st.floats(allow_nan=False),
    st.builds(
        lambda sign, quiet, payload: from_bits(
            sign << 63 | 0x7FF << 52 | quiet << 51 | (payload or (0 if quiet else 1))
        ),
        st.integers(0, 1),
        st.integers(0, 1),
        st.integers(0, 2**51 - 1),
    ),
    st.integers(0, 2**64 - 1).map(from_bits),
)


def vectors(length):
    return st.lists(doubles, min_size=length, max_size=length)


def batch_of(length, max_size=12):
    return st.lists(vectors(length), min_size=0, max_size=max_size)


def as_array(rows, length):
    return np.array(rows, dtype=np.float64).reshape(len(rows), length)


# ---------------------------------------------------------------------------
# The ufuncs as NumPy sees them


@pytest.mark.parametrize(
    ("name", "nin", "nout", "signature"),
    [
        ("octonion_mul", 2, 1, "(8),(8)->(8)"),
        ("octonion_norm", 1, 1, "(n)->()"),
        ("norm_squared", 1, 1, "(n)->()"),
        ("geometric_product", 3, 1, "(d),(d),(m)->(d)"),
        ("spectral_flow_step", 2, 2, None),
        ("add", 2, 1, None),
    ],
)
def test_ufunc_attributes(name, nin, nout, signature):
    f = getattr(qn, name)
    assert isinstance(f, np.ufunc)
    assert (f.__name__, f.nin, f.nout, f.signature) == (name, nin, nout, signature)
    assert name in qn.__all__


def test_module_names_and_version(q):
    assert sorted(qn.__all__) == sorted(
        [
            "octonion_mul",
            "octonion_norm",
            "norm_squared",
            "geometric_product",
            "spectral_flow_step",
            "spectral_flow",
            "add",
            "Algebra",
            "BladeSet",
            "PGA",
            "CGA",
        ]
    )
    import importlib.metadata

    assert qn.__version__ == importlib.metadata.version("qor_spectral_core")


# ---------------------------------------------------------------------------
# Same bits as the list API and the reference


@given(batch_of(8), batch_of(8))
def test_octonion_mul_bits(q, a_rows, b_rows):
    n = min(len(a_rows), len(b_rows))
    a, b = as_array(a_rows[:n], 8), as_array(b_rows[:n], 8)
    got = qn.octonion_mul(a, b)
    assert_same_bits(got, np.array(q.octonion_mul_n(a_rows[:n], b_rows[:n])).reshape(n, 8))
    assert hexed(got.tolist()) == hexed([ref.octonion_mul(x, y) for x, y in zip(a, b)])


@pytest.mark.parametrize(
    ("ufunc", "list_fn", "ref_fn"),
    [
        ("octonion_norm", "octonion_norm_n", ref.norm),
        ("norm_squared", "e8_norms_squared_n", ref.norm_squared),
    ],
)
@given(data=st.data())
def test_vector_norms_bits(q, ufunc, list_fn, ref_fn, data):
    length = data.draw(st.integers(0, 24), label="length")
    rows = data.draw(batch_of(length), label="rows")
    got = getattr(qn, ufunc)(as_array(rows, length))
    assert_same_bits(got, np.array(getattr(q, list_fn)(rows)).reshape(len(rows)))
    assert hexed(got.tolist()) == hexed([ref_fn(v) for v in rows])


signatures = st.integers(0, 4).flatmap(
    lambda m: st.lists(st.integers(-128, 127), min_size=m, max_size=m)
)


@given(data=st.data())
def test_geometric_product_bits(q, data):
    signature = data.draw(signatures, label="signature")
    d = 2 ** len(signature)
    a_rows = data.draw(batch_of(d, 6), label="a")
    b_rows = data.draw(st.lists(vectors(d), min_size=len(a_rows), max_size=len(a_rows)), label="b")
    a, b = as_array(a_rows, d), as_array(b_rows, d)
    want = np.array(q.geometric_product_n(a_rows, b_rows, signature)).reshape(len(a_rows), d)
    # An int8 signature, and int64 (Python ints), which the range check lets
    # through. (An empty list would be float64: NumPy's rule.)
    for sig in (np.array(signature, dtype=np.int8), signature or np.array([], np.int64)):
        assert_same_bits(qn.geometric_product(a, b, sig), want)
    # A signature per pair, each the same.
    per_pair = np.tile(np.array(signature, dtype=np.int8), (len(a_rows), 1))
    assert_same_bits(qn.geometric_product(a, b, per_pair), want)
    assert hexed(want.tolist()) == hexed(
        [ref.geometric_product(x, y, signature) for x, y in zip(a_rows, b_rows)]
    )


def test_geometric_product_signature_per_pair(q, random_double):
    import random

    rng = random.Random(7)
    sigs = [[rng.choice((-1, 0, 1, 3)) for _ in range(3)] for _ in range(40)]
    a = [[random_double(rng) for _ in range(8)] for _ in range(40)]
    b = [[random_double(rng) for _ in range(8)] for _ in range(40)]
    got = qn.geometric_product(np.array(a), np.array(b), np.array(sigs, dtype=np.int8))
    want = [q.geometric_product_n([x], [y], s)[0] for x, y, s in zip(a, b, sigs)]
    assert_same_bits(got, want)
    # One shared signature over a batch large enough for the plan to tabulate
    # its factors: each pair still has the bits of its own one-pair call.
    shared = qn.geometric_product(np.array(a), np.array(b), np.array(sigs[0], dtype=np.int8))
    assert_same_bits(shared, [q.geometric_product_n([x], [y], sigs[0])[0] for x, y in zip(a, b)])


@given(st.lists(st.tuples(doubles, doubles), max_size=20))
def test_spectral_flow_step_bits(q, points):
    x = np.array([p[0] for p in points], dtype=np.float64)
    y = np.array([p[1] for p in points], dtype=np.float64)
    got_x, got_y = qn.spectral_flow_step(x, y)
    want = [q.spectral_flow_step(px, py) for px, py in points]
    assert_same_bits(got_x, [w[0] for w in want])
    assert_same_bits(got_y, [w[1] for w in want])
    assert hexed(list(zip(got_x.tolist(), got_y.tolist()))) == hexed(
        [ref.phi(px, py) for px, py in points]
    )


@given(st.lists(st.tuples(doubles, doubles), max_size=8), st.integers(0, 6))
def test_spectral_flow_bits(q, starts, n_steps):
    x0 = np.array([s[0] for s in starts], dtype=np.float64)
    y0 = np.array([s[1] for s in starts], dtype=np.float64)
    got = qn.spectral_flow(x0, y0, n_steps)
    assert got.shape == (len(starts), n_steps + 1, 2)
    assert_same_bits(
        got, np.array(q.spectral_flow_batch(starts, n_steps)).reshape(len(starts), n_steps + 1, 2)
    )
    assert hexed([[tuple(p) for p in t] for t in got.tolist()]) == hexed(
        [ref.trajectory(sx, sy, n_steps) for sx, sy in starts]
    )


@given(st.lists(st.tuples(doubles, doubles), max_size=40))
def test_add_bits(q, pairs):
    a = [p[0] for p in pairs]
    b = [p[1] for p in pairs]
    got = qn.add(np.array(a, dtype=np.float64), np.array(b, dtype=np.float64))
    assert_same_bits(got, q.add_n(a, b))
    assert hexed(got.tolist()) == hexed(ref.add(a, b))


# ---------------------------------------------------------------------------
# Broadcasting, out=, aliasing, axes=, where=, dtypes


def rng_array(shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape)


def per_row(fn, *arrays):
    """fn applied row by row through the list API (the oracle of the table below)."""
    return np.array([fn(*rows) for rows in zip(*arrays)])


@pytest.mark.parametrize(
    ("case", "call", "expect"),
    [
        (
            "broadcast a single octonion over a batch",
            lambda: qn.octonion_mul(rng_array(8, 1), rng_array((3, 4, 8), 2)),
            lambda q: np.array(
                q.octonion_mul_n([rng_array(8, 1).tolist()] * 12, rng_array((12, 8), 2).tolist())
            ).reshape(3, 4, 8),
        ),
        (
            "non-contiguous core and batch strides",
            lambda: qn.octonion_mul(rng_array((8, 5), 1).T, rng_array((5, 16), 2)[:, ::2]),
            lambda q: np.array(
                q.octonion_mul_n(rng_array((8, 5), 1).T.tolist(), rng_array((5, 16), 2)[:, ::2].tolist())
            ),
        ),
        (
            "axes= moves the core dimension",
            lambda: qn.octonion_mul(
                rng_array((8, 3), 1), rng_array((8, 3), 2), axes=[(0,), (0,), (0,)]
            ),
            lambda q: np.array(
                q.octonion_mul_n(rng_array((8, 3), 1).T.tolist(), rng_array((8, 3), 2).T.tolist())
            ).T,
        ),
        (
            "norm over axis 0",
            lambda: qn.octonion_norm(rng_array((5, 3)), axes=[(0,), ()]),
            lambda q: np.array(q.octonion_norm_n(rng_array((5, 3)).T.tolist())),
        ),
        (
            "geometric product, signature broadcast over a 2-d batch",
            lambda: qn.geometric_product(rng_array((2, 3, 4), 1), rng_array((3, 4), 2), [1, -1]),
            lambda q: np.array(
                q.geometric_product_n(
                    rng_array((6, 4), 1).tolist(), (rng_array((3, 4), 2).tolist()) * 2, [1, -1]
                )
            ).reshape(2, 3, 4),
        ),
        (
            "add broadcasts a scalar",
            lambda: qn.add(rng_array((2, 3)), 1.5),
            lambda q: np.array(q.add_n(rng_array(6).tolist(), [1.5] * 6)).reshape(2, 3),
        ),
        (
            "float32 and integer inputs cast to float64",
            lambda: qn.add(np.arange(4, dtype=np.int32), np.full(4, 0.1, dtype=np.float32)),
            lambda q: np.array(q.add_n([0.0, 1.0, 2.0, 3.0], [float(np.float32(0.1))] * 4)),
        ),
        (
            "float32 octonions",
            lambda: qn.octonion_mul(
                rng_array((3, 8), 1).astype(np.float32), rng_array((3, 8), 2).astype(np.float32)
            ),
            lambda q: np.array(
                q.octonion_mul_n(
                    rng_array((3, 8), 1).astype(np.float32).astype(float).tolist(),
                    rng_array((3, 8), 2).astype(np.float32).astype(float).tolist(),
                )
            ),
        ),
        (
            "int16 signature (to the int64 loop)",
            lambda: qn.geometric_product(
                rng_array((2, 4), 1), rng_array((2, 4), 2), np.array([-3, 2], dtype=np.int16)
            ),
            lambda q: np.array(
                q.geometric_product_n(rng_array((2, 4), 1).tolist(), rng_array((2, 4), 2).tolist(), [-3, 2])
            ),
        ),
        (
            "where= leaves the masked-out elements of out",
            lambda: qn.add(
                np.arange(4.0), 1.0, where=np.array([True, False, True, False]), out=np.full(4, -7.0)
            ),
            lambda q: np.array([1.0, -7.0, 3.0, -7.0]),
        ),
        (
            "empty batch",
            lambda: qn.octonion_mul(np.empty((0, 8)), np.empty((0, 8))),
            lambda q: np.empty((0, 8)),
        ),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_numpy_semantics(q, case, call, expect):
    assert_same_bits(call(), expect(q))


@pytest.mark.parametrize(
    ("case", "run"),
    [
        ("octonion_mul out=a", lambda a, b, s: (qn.octonion_mul(a, b, out=a), a)),
        ("octonion_mul out=b", lambda a, b, s: (qn.octonion_mul(a, b, out=b), b)),
        ("geometric_product out=a", lambda a, b, s: (qn.geometric_product(a, b, s, out=a), a)),
        ("geometric_product out=b", lambda a, b, s: (qn.geometric_product(a, b, s, out=b), b)),
        (
            "geometric_product into a reversed view of a",
            lambda a, b, s: (qn.geometric_product(a, b, s, out=a[:, ::-1]), a[:, ::-1]),
        ),
        ("add out=a", lambda a, b, s: (qn.add(a, b, out=a), a)),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_out_aliasing_an_input(case, run):
    a = rng_array((40, 8), 1)
    b = rng_array((40, 8), 2)
    s = np.array([1, -1, 0], dtype=np.int8)
    fresh = {
        "octonion_mul": lambda: qn.octonion_mul(a, b),
        "geometric_product": lambda: qn.geometric_product(a, b, s),
        "add": lambda: qn.add(a, b),
    }[case.split()[0]]()
    returned, target = run(a, b, s)
    assert returned is not None
    assert_same_bits(target, fresh)


def test_spectral_flow_broadcasts(q):
    got = qn.spectral_flow(np.array([[0.5], [2.0]]), np.array([1.0, -3.0, 0.0]), 4)
    assert got.shape == (2, 3, 5, 2)
    starts = [(x, y) for x in (0.5, 2.0) for y in (1.0, -3.0, 0.0)]
    assert_same_bits(got, np.array(q.spectral_flow_batch(starts, 4)).reshape(2, 3, 5, 2))
    # Scalars give one trajectory; float32 and ints are cast.
    assert_same_bits(qn.spectral_flow(np.float32(0.5), 1, 3), q.spectral_flow_n(0.5, 1.0, 3))


def test_two_outputs_take_out_tuple(q):
    x = rng_array(10, 1)
    y = rng_array(10, 2)
    out = (np.empty(10), np.empty(10))
    returned = qn.spectral_flow_step(x, y, out=out)
    assert returned[0] is out[0] and returned[1] is out[1]
    want = [q.spectral_flow_step(a, b) for a, b in zip(x.tolist(), y.tolist())]
    assert_same_bits(out[0], [w[0] for w in want])
    assert_same_bits(out[1], [w[1] for w in want])
    # Outputs that are the inputs.
    qn.spectral_flow_step(x, y, out=(x, y))
    assert_same_bits(x, out[0])
    assert_same_bits(y, out[1])


def test_array_ufunc_dispatch_reaches_an_override():
    class Tagged:
        def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
            return ("handled", ufunc.__name__, method)

    assert qn.octonion_mul(Tagged(), np.zeros(8)) == ("handled", "octonion_mul", "__call__")
    assert qn.add(1.0, Tagged()) == ("handled", "add", "__call__")


def _dask_cases():
    a = rng_array((100, 8), 1)
    b = rng_array((100, 8), 2)
    x = rng_array(100, 3)
    sig = np.array([1, -1, 1], np.int8)
    return [
        # Dispatch through __array_ufunc__: plain ufuncs, and gufuncs whose
        # core dimensions dask can infer from its size-1 samples.
        ("add", lambda da: qn.add(da(x), da(x)), lambda: qn.add(x, x)),
        ("octonion_norm", lambda da: qn.octonion_norm(da(a)), lambda: qn.octonion_norm(a)),
        # Fixed core sizes (8, d == 2**m) and two outputs: dask cannot guess
        # the output dtype from size-1 samples, so it is named.
        (
            "octonion_mul",
            lambda da: dask_gufunc(qn.octonion_mul, da(a), da(b)),
            lambda: qn.octonion_mul(a, b),
        ),
        (
            "geometric_product",
            lambda da: dask_gufunc(qn.geometric_product, da(a), da(b), sig),
            lambda: qn.geometric_product(a, b, sig),
        ),
        (
            "spectral_flow_step",
            lambda da: dask_gufunc(qn.spectral_flow_step, da(x), da(x), nout=2),
            lambda: qn.spectral_flow_step(x, x),
        ),
    ]


def dask_gufunc(ufunc, *args, nout=1):
    import dask.array

    signature = ufunc.signature or ",".join(["()"] * ufunc.nin) + "->" + ",".join(["()"] * nout)
    dtypes = float if nout == 1 else (float,) * nout
    return dask.array.apply_gufunc(ufunc, signature, *args, output_dtypes=dtypes)


@pytest.mark.parametrize(("name", "lazy", "eager"), _dask_cases(), ids=lambda v: v if isinstance(v, str) else "")
def test_dask_arrays_stay_lazy_and_match(name, lazy, eager):
    dask_array = pytest.importorskip("dask.array")

    def chunked(v):
        return dask_array.from_array(v, chunks=(30,) + v.shape[1:])

    result = lazy(chunked)
    results = result if isinstance(result, tuple) else (result,)
    expected = eager()
    expected = expected if isinstance(expected, tuple) else (expected,)
    assert all(isinstance(r, dask_array.Array) for r in results)
    for r, e in zip(results, expected):
        assert_same_bits(r.compute(), e)


# ---------------------------------------------------------------------------
# Errors: raised before any output is allocated or written


SENTINEL = -12345.5


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (
            lambda out: qn.octonion_mul(np.zeros((2, 7)), np.zeros((2, 8)), out=out),
            ValueError,
            "size 7 is different from 8",
        ),
        (
            lambda out: qn.octonion_mul(np.zeros((3, 8)), np.zeros((2, 8)), out=out),
            ValueError,
            "(3,8)",
        ),
        (
            lambda out: qn.geometric_product(np.zeros((2, 8)), np.zeros((2, 8)), [1, 1], out=out),
            ValueError,
            "multivectors of 8 coefficients do not match a signature of 2 generators, "
            "which needs 2**2 = 4",
        ),
        (
            lambda out: qn.geometric_product(np.zeros((2, 8)), np.zeros((2, 4)), [1, 1, 1], out=out),
            ValueError,
            "size 4 is different from 8",
        ),
        (
            lambda out: qn.geometric_product(
                np.zeros((2, 8)), np.zeros((2, 8)), [1, 200, 1], out=out
            ),
            ValueError,
            "signature entry 1 is 200, outside the int8 range -128..127",
        ),
        (
            lambda out: qn.geometric_product(
                np.zeros((2, 8)), np.zeros((2, 8)), [[1, 1, 1], [1, 1, -129]], out=out
            ),
            ValueError,
            "signature entry 2 is -129, outside the int8 range -128..127",
        ),
        (
            lambda out: qn.geometric_product(
                np.zeros((2, 8)), np.zeros((2, 8)), np.array([1, 2**64 - 1, 1], np.uint64), out=out
            ),
            ValueError,
            "signature entry 1 is 18446744073709551615, outside the int8 range -128..127",
        ),
        (
            lambda out: qn.geometric_product(np.zeros((2, 8)), np.zeros((2, 8)), [1.0, 1, 1], out=out),
            TypeError,
            "from dtype('float64') to dtype('int64')",
        ),
        (
            lambda out: qn.octonion_mul(np.zeros((2, 8), complex), np.zeros((2, 8)), out=out),
            TypeError,
            "from dtype('complex128') to dtype('float64') with casting rule 'same_kind'",
        ),
    ],
)
def test_errors_leave_out_untouched(call, error, message):
    out = np.full((2, 8), SENTINEL)
    with pytest.raises(error) as info:
        call(out)
    assert message in str(info.value)
    assert (out == SENTINEL).all()


def test_too_many_generators_before_allocation():
    # More generators than any result could hold is named before the length
    # mismatch (no array of 2**60 doubles can exist, not even as a view).
    for m in (60, 64, 100):
        with pytest.raises(ValueError, match=f"a signature of {m} generators is more than the 59"):
            qn.geometric_product(np.zeros(4), np.zeros(4), np.ones(m, dtype=np.int8))


# ASan and TSan abort on an allocation this large instead of failing it.
UNDER_SANITIZER = any(lib in os.environ.get("LD_PRELOAD", "") for lib in ("libasan", "libtsan"))


@pytest.mark.skipif(UNDER_SANITIZER, reason="sanitizer allocators abort instead of failing")
def test_largest_algebra_passes_the_checks_and_numpy_refuses_its_result():
    # 59 generators pass the checks; NumPy cannot allocate the 2**62-byte
    # result and says so before any loop runs.
    b = np.broadcast_to(np.float64(1.0), (2**59,))
    with pytest.raises(MemoryError):
        qn.geometric_product(b, b, np.ones(59, dtype=np.int8))


@pytest.mark.parametrize(
    ("args", "error", "message"),
    [
        ((1.0, 2.0, -1), ValueError, "n_steps must be at least 0, got -1"),
        (
            (1.0, 2.0, 2**59 - 1),
            MemoryError,
            "n_steps + 1 = 576460752303423487 + 1 pairs is more than the 576460752303423487 pairs",
        ),
        ((1.0, 2.0, 2**70), MemoryError, "pairs is more than"),
        (
            (np.zeros(3), 2.0, 2**58),
            MemoryError,
            "3 trajectories of 288230376151711745 pairs (16 bytes each) are more than the "
            "largest allocation of 9223372036854775800 bytes",
        ),
        ((np.zeros(3), np.zeros(2), 1), ValueError, "shape (3,)"),
        ((1j, 2.0, 1), TypeError, "cannot cast x0 from dtype('complex128')"),
        ((1.0, 2.0, 1.5), TypeError, "integer"),
    ],
)
def test_spectral_flow_errors(args, error, message):
    with pytest.raises(error) as info:
        qn.spectral_flow(*args)
    assert message in str(info.value)


def test_signature_stride_zero_is_checked_once_per_call_not_per_pair():
    # A bad entry in a broadcast signature is found before any product: the
    # preallocated output stays as it was for the whole batch.
    out = np.full((1000, 4), SENTINEL)
    with pytest.raises(ValueError, match="entry 0 is 128"):
        qn.geometric_product(np.ones((1000, 4)), np.ones((1000, 4)), [128, 1], out=out)
    assert (out == SENTINEL).all()


# ---------------------------------------------------------------------------
# Memory: the inputs, the outputs and a small constant


@pytest.mark.parametrize(
    ("name", "make_inputs", "output_bytes"),
    [
        ("octonion_mul", lambda: (np.ones((50_000, 8)), np.ones((50_000, 8))), 50_000 * 64),
        ("octonion_norm", lambda: (np.ones((50_000, 8)),), 50_000 * 8),
        ("norm_squared", lambda: (np.ones((50_000, 8))[:, ::2],), 50_000 * 8),
        (
            "geometric_product",
            lambda: (np.ones((20_000, 16)), np.ones((20_000, 16)), np.array([1, 1, -1, 0], np.int8)),
            20_000 * 128,
        ),
        ("spectral_flow_step", lambda: (np.ones(100_000), np.ones(100_000)), 2 * 800_000),
        ("add", lambda: (np.ones(100_000), np.ones(100_000)), 800_000),
        ("spectral_flow", lambda: (np.ones(1000), np.ones(1000), 99), 1000 * 100 * 16),
    ],
)
def test_peak_memory_is_outputs_plus_a_constant(name, make_inputs, output_bytes):
    f = getattr(qn, name)
    inputs = make_inputs()
    f(*inputs)  # first use: caches, the pool
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        result = f(*inputs)
        peak = tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()
    assert peak <= output_bytes + 64 * 1024, (name, peak, output_bytes)
    del result


@pytest.mark.parametrize("n", [5, 100_000])
def test_add_reduce_and_accumulate_fold_in_order(q, n):
    # NumPy feeds each sum into the next call of the loop: those elements run
    # in order, never split over the pool. NaNs keep the left operand's.
    x = rng_array(n, 4)
    x[n // 3] = from_bits(0x7FF8_0000_0000_0001)
    x[n // 2] = from_bits(0xFFF8_0000_0000_0002)
    folded = [float(x[0])]
    for v in x[1:].tolist():
        folded.append(q.add_n([folded[-1]], [v])[0])
    assert_same_bits(qn.add.accumulate(x), folded)
    assert_same_bits(qn.add.reduce(x), folded[-1])
    assert_same_bits(qn.add.reduce(np.stack([x, x]), axis=1), [folded[-1]] * 2)


# ---------------------------------------------------------------------------
# Floating-point flags: none of a loop's reach the caller (NumPy would warn of
# them only where a batch happens to run on the calling thread)

# <fenv.h> on x86-64.
FE_ALL_EXCEPT = 0x3D


@pytest.fixture(scope="module")
def libm():
    return ctypes.CDLL(ctypes.util.find_library("m"))


@pytest.mark.parametrize("n", [1, 8, 200_000], ids=["single", "inline", "pool"])
@pytest.mark.parametrize(
    ("name", "make_inputs"),
    [
        # x + x overflows where the sum x + y is exact (the select's other
        # side), inf + -inf is invalid, and so is a signalling NaN.
        (
            "add",
            lambda n: (
                np.resize([1e308, np.inf, from_bits(0x7FF0_0000_0000_0001), 1.0], n),
                np.resize([-1e308, -np.inf, 1.0, 2.0], n),
            ),
        ),
        ("octonion_norm", lambda n: (np.full((n, 8), 1e300),)),
        ("octonion_mul", lambda n: (np.full((n, 8), 1e300), np.full((n, 8), 1e300))),
    ],
)
def test_no_floating_point_flag_reaches_the_caller(libm, name, make_inputs, n):
    inputs = make_inputs(n)
    getattr(qn, name)(*inputs)  # first use: caches, the pool
    libm.feclearexcept(FE_ALL_EXCEPT)
    getattr(qn, name)(*inputs)
    assert libm.fetestexcept(FE_ALL_EXCEPT) == 0
