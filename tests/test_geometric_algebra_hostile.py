"""qor_numpy's geometric-algebra layer against a hostile caller: sets and
products past the size bounds refused at once (in a child process under an
address-space limit), iterables read no further than needed, unsafe casts
and wrong last axes refused by the PGA and CGA helpers as by the gufuncs,
and the smaller rules: operator.index, bools, pickling, membership,
reordered names, the sign bit of a reordering, gufunc names."""

import os
import pickle
import resource
import subprocess
import sys
import warnings

import pytest

np = pytest.importorskip("numpy")
qn = pytest.importorskip("qor_numpy")

from support import assert_same_bits, float64_bits, from_bits  # noqa: E402

# The stated bounds (docs/geometric_algebra.md).
MAX_BLADES = 2**20
MAX_TERMS = 2**22

# ASan and TSan reserve terabytes of shadow memory: no address-space limit
# under them.
UNDER_SANITIZER = any(lib in os.environ.get("LD_PRELOAD", "") for lib in ("libasan", "libtsan"))
# Room for the interpreter, NumPy and the worker pool; far less than the
# sets and pair loops the requests below would make (tens of gigabytes).
ADDRESS_SPACE = 2 << 30
# The requests are refused in milliseconds; a run that builds them takes
# minutes or fails the limit. Generous for a loaded machine.
WALL_CLOCK = 60


def limit_address_space():
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, hard))


CHILD = """
import itertools, time
import numpy as np
import qor_numpy as qn
{setup}
start = time.monotonic()
try:
    {request}
except ValueError as e:
    print("refused:", e)
    print("seconds:", time.monotonic() - start)
else:
    print("made")
"""

# (setup, request, words of the refusal)
HUGE = [
    pytest.param("alg = qn.Algebra([1] * 30)", "alg.all()", "blade set holds", id="all-of-Cl30"),
    pytest.param("alg = qn.Algebra([1] * 30)", "alg.dense()", "blade set holds", id="dense-of-Cl30"),
    pytest.param("alg = qn.Algebra([1] * 27)", "alg.to_dense(alg.vectors())", "blade set holds", id="to_dense-Cl27"),
    pytest.param("alg = qn.Algebra([1] * 27)", "alg.from_dense(alg.vectors())", "blade set holds", id="from_dense-Cl27"),
    pytest.param("alg = qn.Algebra([1] * 59)", "alg.even()", "blade set holds", id="even-of-Cl59"),
    pytest.param("alg = qn.Algebra([1] * 59)", "alg.blades(grades=[4, 5])", "blade set holds", id="grades-4-5-of-Cl59"),
    pytest.param("alg = qn.Algebra([1] * 59)", "qn.BladeSet(alg, range(2**59))", "blade set holds", id="BladeSet-range"),
    pytest.param("alg = qn.Algebra([1] * 59)", "alg.blades(itertools.count())", "blade set holds", id="blades-endless"),
    pytest.param("alg = qn.Algebra([1] * 59); g = alg.blades(grades=3)", "alg.geometric(g, g)",
                 "a product combines", id="geometric-grade3-Cl59"),
    pytest.param("alg = qn.Algebra([1] * 59); g = alg.blades(grades=3)", "alg.closure('geometric', g, g)",
                 "a product combines", id="closure-grade3-Cl59"),
    pytest.param("alg = qn.Algebra([1] * 59); g = alg.blades(grades=3)", "alg.outer(g, g, into=alg.scalar())",
                 "a product combines", id="outer-into-Cl59"),
    pytest.param("alg = qn.Algebra([1] * 20); a = alg.all()", "alg.geometric(a, a)",
                 "a product combines", id="all-times-all-Cl20"),
    pytest.param("alg = qn.Algebra([1] * 59); g = alg.blades(grades=3)", "alg.sandwich(g, g)",
                 "a product combines", id="sandwich-grade3-Cl59"),
    # m x is small (1711 x 59 pairs), but m x ~m is not: counted before its plan is made.
    pytest.param("alg = qn.Algebra([1] * 59); m = alg.blades(grades=2); v = alg.vectors()",
                 "alg.sandwich(m, v, into=v)", "a product combines", id="sandwich-second-product"),
    pytest.param("", "qn.Algebra(itertools.repeat(1))", "generators", id="endless-signature"),
]


@pytest.mark.parametrize("setup, request_, words", HUGE)
def test_huge_sets_and_products_are_refused_at_once(setup, request_, words):
    code = CHILD.format(setup=setup, request=request_)
    done = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=WALL_CLOCK,
        preexec_fn=None if UNDER_SANITIZER else limit_address_space,
    )
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
    assert "refused:" in done.stdout and words in done.stdout, done.stdout


def test_bounds_are_inclusive():
    # At the bound: made. One past it: refused, whatever the sets' blades.
    alg = qn.Algebra([1] * 21)
    assert len(qn.Algebra([1] * 20).dense()) == MAX_BLADES
    with pytest.raises(ValueError, match="blade set holds"):
        alg.dense()
    with pytest.raises(ValueError, match="blade set holds"):
        qn.BladeSet(alg, range(MAX_BLADES + 1))
    small = qn.Algebra([1] * 11)
    d = small.dense()
    assert len(d) * len(d) == MAX_TERMS
    assert small.outer(d, d, into=small.scalar()).signature == "(2048),(2048)->(1)"
    wider = qn.BladeSet(alg, range(2049))
    narrow = qn.BladeSet(alg, range(2048))
    for call in (lambda: alg.geometric(wider, narrow), lambda: alg.left_contraction(narrow, wider, into=alg.scalar())):
        with pytest.raises(ValueError, match="a product combines"):
            call()


def test_iterables_are_read_no_further_than_one_past_the_limit():
    entries = iter(range(100))
    with pytest.raises(ValueError, match="59"):
        qn.Algebra(entries)
    assert next(entries) == 60
    alg = qn.Algebra([1] * 21)
    bits = iter(range(2 * MAX_BLADES))
    with pytest.raises(ValueError):
        qn.BladeSet(alg, bits)
    assert next(bits) == MAX_BLADES + 1


# --- casts and last axes in the helpers -----------------------------------------

PGA, CGA = qn.PGA(), qn.CGA()
MOTOR = PGA.motor([1.0, 0.0, 0.0, 0.0], [1.0, 2.0, 3.0])
SPHERE = CGA.sphere([0.0, 0.0, 0.0], 1.0)

# Each helper over an input of 3, 4 or 5 coordinates.
HELPERS = [
    pytest.param(lambda x: PGA.apply(MOTOR, x), 3, id="apply"),
    pytest.param(PGA.points, 3, id="points"),
    pytest.param(PGA.directions, 3, id="directions"),
    pytest.param(PGA.translator, 3, id="translator"),
    pytest.param(lambda x: PGA.rotor(axis=x, angle=1.0), 3, id="rotor-axis"),
    pytest.param(lambda x: PGA.rotor(axis=[0.0, 0.0, 1.0], angle=x[:1]), 3, id="rotor-angle"),
    pytest.param(PGA.rotor, 4, id="rotor-quaternion"),
    pytest.param(PGA.motor, 4, id="motor"),
    pytest.param(PGA.to_points, 4, id="to_points"),
    pytest.param(PGA.to_directions, 4, id="to_directions"),
    pytest.param(CGA.up, 3, id="up"),
    pytest.param(CGA.down, 5, id="down"),
    pytest.param(lambda x: CGA.reflect(SPHERE, x), 3, id="reflect"),
    pytest.param(lambda x: CGA.apply(SPHERE, x), 3, id="apply-odd-points"),
    pytest.param(lambda x: CGA.apply(x, [1.0, 2.0, 3.0]), 5, id="apply-odd-versor"),
    pytest.param(lambda x: CGA.sphere(x, 1.0), 3, id="sphere-center"),
    pytest.param(lambda x: CGA.sphere([0.0, 0.0, 0.0], x[:1]), 3, id="sphere-radius"),
    # The composites over products: norms, exp, interpolation.
    pytest.param(PGA.norm(PGA.point_set), 4, id="norm"),
    pytest.param(PGA.normalize(PGA.point_set), 4, id="normalize"),
    pytest.param(PGA.normalize(PGA.point_set, PGA.blades(["e023", "e0"])), 4, id="normalize-into"),
    pytest.param(lambda x: CGA.transform(CGA.vector_set, CGA.vector_set, into=CGA.vector_set)(SPHERE, x), 5,
                 id="transform"),
    pytest.param(CGA.exp(CGA.blades(["e12", "e34", "e45"])), 3, id="exp"),
    pytest.param(lambda x: PGA.interpolate(MOTOR, MOTOR, x[:1]), 3, id="interpolate-t"),
    pytest.param(lambda x: PGA.apply(MOTOR, x, via="matrix"), 3, id="apply-via-matrix"),
    pytest.param(lambda x: PGA.apply_matrix(PGA.matrix(MOTOR), x), 3, id="apply_matrix"),
    pytest.param(lambda x: PGA.apply_matrix(np.stack([x, x, x, x], axis=-1), [1.0, 2.0, 3.0]), 3, id="matrix-operand"),
]
UNSAFE = [
    pytest.param(lambda k: np.array([1 + 1j] + [2.0] * (k - 1)), id="complex"),
    pytest.param(lambda k: [str(i) for i in range(k)], id="strings"),
    pytest.param(lambda k: np.array([1.0] * k, dtype=object), id="objects"),
]


@pytest.mark.parametrize("unsafe", UNSAFE)
@pytest.mark.parametrize("helper, k", HELPERS)
def test_helpers_refuse_what_the_gufuncs_refuse(helper, k, unsafe):
    with warnings.catch_warnings():
        # A ComplexWarning (a cast made anyway) would fail here.
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match=r"Cannot cast .* to dtype\('float64'\) with casting rule 'same_kind'"):
            helper(unsafe(k))


def test_gufuncs_refuse_the_same_inputs():
    with pytest.raises(TypeError, match="Cannot cast"):
        PGA._apply_points(MOTOR, np.array([1 + 1j, 2.0, 3.0]))


@pytest.mark.parametrize("helper, k", HELPERS)
def test_helpers_cast_real_dtypes_as_the_gufuncs_do(helper, k):
    as_float = np.array([1.0, 2.0, 3.0, 5.0, 7.0][:k])
    for same in (as_float.astype(np.int32), as_float.astype(np.float32), as_float.tolist()):
        assert_same_bits(helper(same), helper(as_float))


@pytest.mark.parametrize(
    "call, shape",
    [
        (lambda: PGA.to_points(np.ones(5)), "(..., 4)"),
        (lambda: PGA.to_points(np.ones(3)), "(..., 4)"),
        (lambda: PGA.to_points(np.ones((2, 3))), "(..., 4)"),
        (lambda: PGA.to_points(1.0), "(..., 4)"),
        (lambda: PGA.to_directions(np.ones(5)), "(..., 4)"),
        (lambda: PGA.to_directions(np.ones(3)), "(..., 4)"),
        (lambda: CGA.down(np.ones(6)), "(..., 5)"),
        (lambda: CGA.down(np.ones(3)), "(..., 5)"),
        (lambda: CGA.down(np.ones((7, 4))), "(..., 5)"),
    ],
)
def test_extractions_check_the_last_axis(call, shape):
    with pytest.raises(ValueError, match=shape.replace("(", r"\(").replace(")", r"\)").replace(".", r"\.")):
        call()


# --- indices, bools, pickling, membership, names --------------------------------


def test_numpy_integers_are_indices():
    alg = qn.Algebra([np.int64(1), np.int8(1), 1], first=np.int64(1))
    assert alg.blades(grades=np.int64(2)) == alg.blades(grades=2)
    assert alg.blades(grades=[np.int64(0), np.uint8(2)]) == alg.blades(grades=[0, 2])
    assert alg.blades(np.int64(3)).names == ("e12",)
    e = alg.even()
    assert alg.grade_projection(e, np.int64(2)).signature == "(4)->(3)"
    assert e.zeros(np.int64(3)).shape == (3, 4)
    assert e.zeros((np.int64(2), np.int32(1))).shape == (2, 1, 4)
    assert alg.name(np.int64(3)) == "e12" and e.position(np.int64(3)) == 1
    for bad in (2.0, "2"):
        with pytest.raises(TypeError):
            alg.blades(grades=bad)
        with pytest.raises(TypeError):
            e.zeros(bad)


@pytest.mark.parametrize(
    "signature",
    [[True, False, True], np.array([True, False, True]), (b for b in [True, False, True])],
    ids=["bools", "numpy-bools", "generator"],
)
def test_bools_are_their_integers_as_in_geometric_product(signature):
    alg = qn.Algebra(signature)
    assert alg == qn.Algebra([1, 0, 1]) and alg.signature == (1, 0, 1)
    v = alg.vectors()
    a, b = [1.0, 2.0, 3.0], [4.0, 5.0, 6.0]
    dense = qn.geometric_product(alg.to_dense(v)(a), alg.to_dense(v)(b), np.array([True, False, True]))
    assert_same_bits(alg.geometric(v, v, alg.dense())(a, b), dense)


@pytest.mark.parametrize("model", [qn.PGA, qn.CGA])
def test_models_pickle_as_their_constructor(model):
    m = model()
    back = pickle.loads(pickle.dumps(m))
    assert type(back) is model and back == m and repr(back) == repr(m)
    xyz = np.array([[1.0, -2.0, 0.5], [0.0, -0.0, 3.0]])
    if model is qn.PGA:
        motor = m.motor([0.0, 0.0, 0.0, 1.0], [1.0, 2.0, 3.0])
        assert_same_bits(back.apply(motor, xyz), m.apply(motor, xyz))
        assert back._apply is m._apply  # the same gufunc, made once
    else:
        s = m.sphere([0.5, 0.0, 0.0], 2.0)
        assert_same_bits(back.reflect(s, xyz), m.reflect(s, xyz))


def test_membership_answers_as_position_does():
    alg = qn.Algebra([1, 1, 1])
    s = alg.blades(["e12", "e3", "1"])
    for there in ("e12", "e3", 3, 4, 0, "1", np.int64(3)):
        assert there in s
        s.position(there)
    for absent in (None, 1.5, object(), [3], "e21", "e13", "e4", "x", 8, -1, b"e12"):
        assert absent not in s
    with pytest.raises(ValueError, match="reordered"):
        s.position("e21")
    # blade() still gives a reordered name's blade and sign.
    assert alg.blade("e21") == (3, -1.0) and alg.bits("e21") == 3


NAN = from_bits(0x7FF8_0000_0000_1234)


@pytest.mark.parametrize("value", [0.0, -0.0, NAN, from_bits(0xFFF8_0000_00AB_CDEF), 5e-324, -2.5, float("inf")])
def test_a_reordering_sign_is_a_negation_of_the_sign_bit(value):
    alg = qn.Algebra([1, 1, 1])
    s = alg.blades(["e12", "e3"])
    got = s.array({"e21": value, "e3": value})
    # reverse negates e12 (grade 2): the unary operations' negation.
    assert_same_bits(got, alg.reverse(s)([value, value]))
    assert float64_bits(got)[0] == float64_bits(value) ^ np.uint64(1 << 63)
    assert_same_bits(s.array({"e12": value}), [value, 0.0])


def test_array_adds_a_blade_named_twice_and_refuses_unsafe_values():
    s = qn.Algebra([1, 1]).blades(["e12", "1"])
    assert_same_bits(s.array({"e12": 2.0, "e21": 0.5}), [1.5, 0.0])
    for bad in (1j, "2", None):
        with pytest.raises(TypeError):
            s.array({"e12": bad})


def test_gufuncs_are_named_for_their_operation_and_blade_sets():
    alg = qn.Algebra([1, 1, 1])
    v, e = alg.vectors(), alg.even()
    names = {
        alg.geometric(v, v): "geometric(e1,e2,e3),(e1,e2,e3)->(1,e12,e13,e23)",
        alg.outer(v, v): "outer(e1,e2,e3),(e1,e2,e3)->(e12,e13,e23)",
        alg.left_contraction(v, e): "left_contraction(e1,e2,e3),(1,e12,e13,e23)->(e1,e2,e3)",
        alg.scalar_product(v, v): "scalar(e1,e2,e3),(e1,e2,e3)->(1)",
        alg.sandwich(e, v): "sandwich(1,e12,e13,e23),(e1,e2,e3)->(e1,e2,e3,e123)",
        alg.reverse(e): "reverse(1,e12,e13,e23)->(1,e12,e13,e23)",
        alg.grade_projection(e, 2): "grade_projection(1,e12,e13,e23)->(e12,e13,e23)",
        alg.to_dense(v): "convert(e1,e2,e3)->(1,e1,e2,e12,e3,e13,e23,e123)",
        PGA._apply_points: "PGA.apply",
        CGA._reflect_points: "CGA.reflect",
    }
    for ufunc, name in names.items():
        assert ufunc.__name__ == name
    # A long set shows its ends and its length.
    big = qn.Algebra([1] * 12)
    assert big.reverse(big.vectors()).__name__ == "reverse(e1,...,e12:12)->(e1,...,e12:12)"
    # NumPy's message about a wrong last axis names the compact product.
    with pytest.raises(ValueError) as info:
        alg.geometric(v, v)(np.ones(3), np.ones(4))
    assert "geometric(e1,e2,e3)" in str(info.value) and "geometric_product" not in str(info.value)
    # Algebras of other first indices keep their own names.
    zero = qn.Algebra([1, 1, 1], first=0)
    assert zero.geometric(zero.vectors(), zero.vectors()).__name__.startswith("geometric(e0,e1,e2)")


def test_an_empty_grade_projection_names_its_grades_not_into():
    alg = qn.Algebra([1, 1, 1])
    with pytest.raises(ValueError) as info:
        alg.grade_projection(alg.vectors(), [2, 3])
    assert "no blade of grade [2, 3]" in str(info.value) and "into=" not in str(info.value)
    with pytest.raises(ValueError, match="into="):
        alg.outer(alg.vectors(), alg.blades(grades=3))
