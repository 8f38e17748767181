"""Float64 arrays, array('d') and memoryviews are read from their buffers.

The fast path must be invisible: every result bit and every error equals
what the same call gives when the container is iterated element by element.
The iterating path is forced by handing over an equivalent object that the
fast path does not take (a list, a tuple of rows, or a subclass).
"""

import array
import functools
import struct

import pytest

pytestmark = pytest.mark.concurrency

np = pytest.importorskip("numpy")

import support  # noqa: E402
from support import bits  # noqa: E402

NAN_PAYLOADS = [struct.unpack("<d", struct.pack("<Q", bits))[0]
                for bits in (0x7FF8000000000001, 0xFFF8000000000ABC, 0x7FF4000000000000)]
SPECIALS = [0.0, -0.0, 1.5, -2.25, float("inf"), float("-inf"), 5e-324, 1e308, *NAN_PAYLOADS]


class SubArray(np.ndarray):
    """A subclass: must be iterated like any other sequence."""


# Results by their bytes; every error, faults and Python exceptions alike.
outcome = functools.partial(support.outcome, encode=bits, errors=True)


def as_iterated(x):
    """The same data as objects that no fast path takes."""
    if isinstance(x, np.ndarray) and x.ndim == 2:
        return tuple(list(row) for row in x.tolist())
    return list(x) if not isinstance(x, np.ndarray) else x.tolist()


def unaligned(values):
    """A 'd' memoryview whose doubles sit one byte off their natural alignment
    (NumPy exports such arrays as '=d', which iterates)."""
    raw = bytearray(8 * len(values) + 1)
    view = memoryview(raw)[1:].cast("d")
    view[:] = array.array("d", values)
    return view


def vectors():
    base = np.array(SPECIALS * 3)
    return {
        "contiguous": base,
        "reversed": base[::-1],
        "strided": base[::3],
        "empty": base[:0],
        "column-of-2d": np.array(SPECIALS * 2).reshape(-1, 2)[:, 1],
        "array.array": array.array("d", SPECIALS),
        "memoryview": memoryview(array.array("d", SPECIALS)),
        "memoryview-strided": memoryview(array.array("d", SPECIALS))[::2],
        "unaligned-memoryview": unaligned(SPECIALS * 3),
    }


def batches():
    grid = np.array(SPECIALS * 8).reshape(-1, 8)
    return {
        "rows-of-8": grid,
        "transposed": np.ascontiguousarray(grid[:8]).T,
        "every-other-column": grid[:, ::2],
        "zero-columns": np.zeros((5, 0)),
        "zero-rows": np.zeros((0, 8)),
        "fortran-order": np.asfortranarray(grid),
    }


@pytest.mark.parametrize("name", sorted(vectors()))
def test_vector_buffers_match_iteration(q, name):
    a = vectors()[name]
    b = np.array(SPECIALS[::-1] * 3)[: len(a)]
    assert outcome(q.add_n, a, b) == outcome(q.add_n, as_iterated(a), b.tolist())
    assert outcome(q.octonion_mul, a, b) == outcome(q.octonion_mul, as_iterated(a), b.tolist())


@pytest.mark.parametrize("name", sorted(batches()))
@pytest.mark.parametrize("fn", ["octonion_mul_n", "octonion_norm_n", "e8_norms_squared_n",
                                "geometric_product_n"])
def test_batch_buffers_match_iteration(q, name, fn):
    a = batches()[name]
    f = getattr(q, fn)
    if fn == "octonion_mul_n":
        args, slow = (a, a[::-1]), (as_iterated(a), as_iterated(a[::-1]))
    elif fn == "geometric_product_n":
        args, slow = (a, a[::-1], [1, -1, 0]), (as_iterated(a), as_iterated(a[::-1]), [1, -1, 0])
    else:
        args, slow = (a,), (as_iterated(a),)
    assert outcome(f, *args) == outcome(f, *slow)


def test_nan_payloads_survive_the_buffer_path(q):
    a = np.array(NAN_PAYLOADS)
    got = q.add_n(a, np.zeros(len(a)))
    # x + 0.0 keeps a NaN's payload (quieted); the buffer read must not touch it.
    assert bits(got) == bits([x + 0.0 for x in NAN_PAYLOADS])


@pytest.mark.parametrize("make", [
    pytest.param(lambda: np.arange(6.0).reshape(2, 3).view(SubArray), id="ndarray-subclass"),
    pytest.param(lambda: np.arange(6, dtype=np.float32).reshape(2, 3), id="float32"),
    pytest.param(lambda: np.arange(6, dtype=">f8").reshape(2, 3), id="big-endian"),
    pytest.param(lambda: np.arange(6, dtype=np.int64).reshape(2, 3), id="int64"),
])
def test_other_arrays_take_the_iterating_path(q, make):
    a = make()
    assert outcome(q.e8_norms_squared_n, a) == outcome(
        q.e8_norms_squared_n, [[float(v) for v in row] for row in a.tolist()])


def test_zero_dimensional_array_fails_as_iteration_does(q):
    # It passes the sequence check but cannot be iterated.
    with pytest.raises(TypeError, match=r"^argument 'a': iteration over a 0-d array$"):
        q.add_n(np.array(1.0), [1.0])


@pytest.mark.parametrize("fn, obj", [
    # A 2-D array as a vector yields its rows, which are no numbers.
    pytest.param("add_n", np.zeros((2, 2)), id="2d-as-vector"),
    # A 1-D array as a batch yields float64 scalars, which are no sequences.
    pytest.param("octonion_mul_n", np.zeros(3), id="1d-as-batch"),
    pytest.param("add_n", np.zeros((1, 1, 1)), id="3d-as-vector"),
])
def test_shapes_without_a_fast_path_fail_as_their_items_do(q, fn, obj):
    f = getattr(q, fn)
    other = [1.0] if fn == "add_n" else [[1.0]]
    fast, slow = outcome(f, obj, other), outcome(f, list(obj), other)
    assert fast[0] == "TypeError" and fast == slow


def test_bounds_failure_is_the_same_from_a_buffer(q, fault):
    short = np.array([1.0, 0.0, 0.0])
    with fault("index out of bounds: the len is 3 but the index is 3"):
        q.octonion_mul(short, np.ones(8))
    with fault("index out of bounds: the len is 2 but the index is 2"):
        q.geometric_product_n(np.eye(4)[:1], np.ones((1, 2)), [1, 1])
