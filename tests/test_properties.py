"""Differential property tests: every module function against the pure-Python
model of the same call (binding, conversion, the reference kernel), on
generated arguments.

Results are compared bit for bit (float.hex, which tells -0.0 from 0.0), and
failures by exception type and message. Arguments mix the special doubles
(both zeros, NaN, infinities, subnormals, the extremes), sparse and dense
vectors of the interesting lengths, every accepted container and number form,
and, now and then, a value that does not convert.

The hypothesis profile comes from tests/conftest.py: "ci" by default
(derandomized, bounded), HYPOTHESIS_PROFILE=long for a deeper search.
"""

import array
import sys

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import conversion_model as model  # noqa: E402

SPECIALS = (
    0.0,
    -0.0,
    1.0,
    -1.0,
    0.5,
    3.0,
    float("nan"),
    float("inf"),
    float("-inf"),
    5e-324,
    -5e-324,
    2.2250738585072014e-308,
    -2.225073858507201e-308,  # largest subnormal, negative
    1e-300,
    -1e-300,
    1e-200,
    1e200,
    -1.7976931348623157e308,
    1.7976931348623157e308,
    709.78,
    709.7800000000001,
    2.0**-27,
)

doubles = st.one_of(
    st.sampled_from(SPECIALS),
    st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True),
    st.floats(min_value=-10.0, max_value=10.0),
)

# Numbers that convert to a double other than through an exact float.
numbers = st.one_of(
    st.integers(min_value=-(2**53), max_value=2**53),
    st.booleans(),
    st.sampled_from([2**1023, -(2**1000), 2**64 + 1]),
)

# What an element of a float vector may be, rarely something that does not
# convert (a str, None, an int too large for a double, a nested list).
BAD_ITEMS = ("1.5", None, 10**400, [1.0], b"x", {"x": 1.0})
elements = st.one_of(doubles, doubles, doubles, numbers)


@st.composite
def vectors(draw, length=None, allow_bad=True):
    """A float vector in one of the accepted containers, of an interesting
    length, as dense or sparse as drawn."""
    if length is None:
        length = draw(
            st.one_of(
                st.just(0),
                st.integers(1, 7),
                st.just(8),
                st.integers(9, 40),
            )
        )
    density = draw(st.sampled_from([0.0, 0.25, 1.0, 1.0]))
    items = []
    for _ in range(length):
        if draw(st.floats(0.0, 1.0)) >= density:
            items.append(draw(st.sampled_from([0.0, -0.0])))
        else:
            items.append(draw(elements))
    if allow_bad and items and draw(st.integers(0, 30)) == 0:
        items[draw(st.integers(0, len(items) - 1))] = draw(st.sampled_from(BAD_ITEMS))
    form = draw(st.sampled_from(["list", "list", "tuple", "array"]))
    if form == "tuple":
        return tuple(items)
    if form == "array" and all(type(x) is float for x in items):
        return array.array("d", items)
    return items


# A whole argument that is not a vector at all: a str (refused before the
# sequence check), objects without the sequence protocol, a generator.
NOT_VECTORS = st.one_of(
    st.sampled_from(["ab", "", {1: 2.0}, {1.0, 2.0}, 5, None, 2.5]),
    st.builds(lambda: (x for x in [1.0])),
)


def maybe_bad(strategy):
    """The strategy, or one time in ten a value that is no vector."""
    return st.integers(0, 9).flatmap(lambda k: strategy if k else NOT_VECTORS)


@st.composite
def batches(draw, length=None, max_size=12):
    n = draw(st.integers(0, max_size))
    rows = [draw(vectors(length=length)) for _ in range(n)]
    if rows and draw(st.integers(0, 30)) == 0:
        rows[draw(st.integers(0, n - 1))] = draw(st.sampled_from(["ab", 3.0, None]))
    return tuple(rows) if draw(st.booleans()) else rows


octonion_vectors = st.one_of(vectors(length=8), vectors(length=8), vectors())

counts = st.one_of(
    st.integers(0, 30),
    st.integers(0, 30),
    st.integers(0, 30),
    st.sampled_from([True, False, 2**59 - 1, 2**64 - 1, -1, 2**64, 2.5, "3", None]),
)

pairs = st.one_of(
    st.tuples(st.one_of(doubles, numbers), st.one_of(doubles, numbers)),
    st.tuples(doubles, doubles),
    st.tuples(doubles, doubles),
    st.tuples(doubles, doubles),
    st.sampled_from([[0.0, 1.0], (0.0,), (0.0, 1.0, 2.0), ("x", 1.0)]),
)


@st.composite
def starts(draw):
    n = draw(st.integers(0, 8))
    items = [draw(pairs) for _ in range(n)]
    return tuple(items) if draw(st.booleans()) else items


@st.composite
def signatures(draw):
    n = draw(st.integers(0, 5))
    entries = [draw(st.sampled_from([1, -1, 0, 2, -3, 127, -128, True])) for _ in range(n)]
    roll = draw(st.integers(0, 25))
    if roll == 0:
        entries = [1] * draw(st.sampled_from([60, 64]))  # capacity overflow
    elif roll == 1 and entries:
        entries[-1] = draw(st.sampled_from([128, -129, 2**70, 1.5, "1"]))
    return tuple(entries) if draw(st.booleans()) else entries


@st.composite
def clifford_args(draw):
    sig = draw(signatures())
    dim = 1 << len(sig) if len(sig) < 8 else 1
    # Mostly full multivectors, sometimes short or long ones.
    lengths = st.one_of(st.just(dim), st.just(dim), st.integers(0, dim + 2))
    n = draw(st.integers(0, 4))
    a = [draw(vectors(length=draw(lengths))) for _ in range(n)]
    b = [draw(vectors(length=draw(lengths))) for _ in range(draw(st.integers(0, 4)))]
    return (a, b, sig)


# How to pass the arguments: all by position, all by keyword (in a drawn
# order), or mixed; now and then a malformed call.
@st.composite
def call_forms(draw, name, values):
    params = [p for p, _ in model.FUNCTIONS[name][0]]
    form = draw(st.sampled_from(["positional"] * 6 + ["keyword", "mixed", "malformed"]))
    if form == "positional":
        return tuple(values), {}
    if form == "keyword":
        order = draw(st.permutations(range(len(params))))
        return (), {params[i]: values[i] for i in order}
    if form == "mixed":
        k = draw(st.integers(0, len(params)))
        return tuple(values[:k]), {params[i]: values[i] for i in range(k, len(params))}
    kind = draw(st.sampled_from(["extra", "unknown", "surrogate", "twice", "missing"]))
    if kind == "extra":
        return tuple(values) + (1.0,), {}
    if kind == "unknown":
        return tuple(values), {"c": 1.0}
    if kind == "surrogate":
        return tuple(values[:-1]), {"\udc80" + params[-1]: values[-1]}
    if kind == "twice":
        return tuple(values), {params[0]: values[0]}
    return tuple(values[:-1]), {}


GENERATORS = {
    "add_n": st.tuples(maybe_bad(vectors()), maybe_bad(vectors())),
    "octonion_mul": st.tuples(maybe_bad(octonion_vectors), maybe_bad(octonion_vectors)),
    "octonion_mul_n": st.tuples(batches(length=8), batches()),
    "octonion_norm_n": st.tuples(batches()),
    "spectral_flow_step": st.tuples(
        st.one_of(doubles, numbers, st.sampled_from(["x", None])), st.one_of(doubles, numbers)
    ),
    "spectral_flow_n": st.tuples(doubles, doubles, counts),
    "spectral_flow_batch": st.tuples(maybe_bad(starts()), counts),
    "e8_norms_squared_n": st.tuples(maybe_bad(batches())),
    "geometric_product_n": clifford_args(),
}


@pytest.fixture(scope="module", autouse=True)
def learned(q):
    model.learn(q)


@pytest.mark.parametrize("name", sorted(GENERATORS))
@given(data=st.data())
def test_module_agrees_with_the_model(q, name, data):
    values = data.draw(GENERATORS[name], label="values")
    args, kwargs = data.draw(call_forms(name, values), label="call")
    want = model.model_call(name, args, kwargs)
    got = model.module_call(q, name, args, kwargs)
    assert got == want


# ---------------------------------------------------------------------------
# Properties that need no model: they hold for any arguments.


@given(v=vectors(allow_bad=False), w=vectors(allow_bad=False))
def test_batch_elements_equal_single_calls(q, v, w):
    # An element of a batch is computed exactly as the single call would.
    single = model.module_call(q, "octonion_mul", (v, w), {})
    batch = model.module_call(q, "octonion_mul_n", ([v, v], [w, w]), {})
    if single[0] == "ok":
        assert batch == ("ok", [single[1], single[1]])
    else:
        assert batch == single


@given(x0=doubles, y0=doubles, n=st.integers(0, 40))
def test_trajectory_is_iterated_steps(q, x0, y0, n):
    t = q.spectral_flow_n(x0, y0, n)
    assert len(t) == n + 1
    assert [model.ref.hexed(p) for p in t[:1]] == [model.ref.hexed((x0, y0))]
    for before, after in zip(t, t[1:]):
        assert model.ref.hexed(q.spectral_flow_step(*before)) == model.ref.hexed(after)
    batch = q.spectral_flow_batch([(x0, y0)] * 3, n)
    assert model.ref.hexed(batch) == [model.ref.hexed(t)] * 3


def test_results_do_not_depend_on_the_container(q):
    # The same numbers as a list, tuple, array, memoryview and NumPy array.
    values = [0.0, -0.0, 1.5, float("nan"), float("-inf"), 5e-324, 1e308, -2.0]
    forms = [values, tuple(values), array.array("d", values), memoryview(array.array("d", values))]
    np = sys.modules.get("numpy") or pytest.importorskip("numpy")
    forms.append(np.array(values))
    forms.append(np.repeat(values, 2)[::2])  # strided
    results = {model.ref.hexed(q.add_n(f, values)) == model.ref.hexed(q.add_n(values, values))
               for f in forms}
    assert results == {True}
    batch_forms = [[values] * 3, np.array([values] * 3), [np.array(values)] * 3]
    norms = [model.ref.hexed(q.e8_norms_squared_n(f)) for f in batch_forms]
    assert norms == [model.ref.hexed(model.ref.e8_norms_squared_n([values] * 3))] * 3
