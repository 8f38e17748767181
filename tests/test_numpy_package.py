"""qor_numpy as a package: its __init__ imports the extension, qor_numpy._core,
and the Python over it; every public name is the package's own (found,
documented and pickled as qor_numpy's), no C++ source imports a Python
module of the project, and the Python layer takes the products' rules from
the extension."""

import pickle
import re
import subprocess
import sys
from pathlib import Path

import pytest

import reference as ref
from support import import_qor_numpy

qn = import_qor_numpy()
SRC = Path(__file__).resolve().parents[1] / "src"
PUBLIC = [
    "octonion_mul",
    "octonion_norm",
    "norm_squared",
    "geometric_product",
    "spectral_flow_step",
    "add",
    "spectral_flow",
    "Algebra",
    "BladeSet",
    "PGA",
    "CGA",
]


@pytest.mark.parametrize("name", PUBLIC)
def test_each_public_name_pickles_by_its_name_in_the_package(name):
    import numpy as np

    obj = getattr(qn, name)
    data = pickle.dumps(obj)
    # A reference by name (module, then name), never a copy or the extension's name.
    assert b"qor_numpy._core" not in data
    assert pickle.loads(data) is obj
    assert data == pickle.dumps(obj, protocol=pickle.DEFAULT_PROTOCOL)
    if isinstance(obj, np.ufunc):
        assert obj.__name__ == name and not hasattr(obj, "__module__")
    else:
        assert obj.__module__ == "qor_numpy"


def test_the_package_lists_its_names_and_the_extension_holds_none_of_them():
    assert qn.__all__ == PUBLIC
    assert Path(qn.__file__).name == "__init__.py"
    assert qn._core.__name__ == "qor_numpy._core"
    assert qn.__doc__ == qn._core.__doc__ and qn.__version__ == qn._core.__version__
    assert not [n for n in PUBLIC if hasattr(qn._core, n)]


def test_a_reload_keeps_every_name():
    import importlib

    before = {name: getattr(qn, name) for name in PUBLIC}
    assert importlib.reload(qn) is qn
    assert {name: getattr(qn, name) for name in PUBLIC} == before
    assert pickle.dumps(qn.add) == pickle.dumps(before["add"])


def test_a_ufunc_pickled_in_one_process_loads_in_another(tmp_path):
    path = tmp_path / "ufuncs.pickle"
    path.write_bytes(pickle.dumps([qn.octonion_mul, qn.spectral_flow, qn.PGA]))
    code = (
        "import pickle, sys; import qor_numpy as qn\n"
        "got = pickle.loads(open(sys.argv[1], 'rb').read())\n"
        "assert got == [qn.octonion_mul, qn.spectral_flow, qn.PGA], got\n"
    )
    done = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


IMPORT = re.compile(r'PyImport_Import\w*\s*\(\s*"([^"]+)"')


def test_no_cpp_source_imports_a_python_module_of_the_project():
    sources = [p for p in SRC.rglob("*") if p.suffix in (".cpp", ".hpp")]
    assert sources
    found = {
        str(p.relative_to(SRC)): names
        for p in sources
        if (names := [n for n in IMPORT.findall(p.read_text(encoding="utf-8")) if "qor" in n])
    }
    assert not found


# ---------------------------------------------------------------------------
# The rules the Python layer asks the extension for instead of restating them.

RULES = qn._core._compact_rules()


@pytest.mark.parametrize("code", range(len(RULES["operations"])))
def test_each_operation_code_keeps_the_terms_of_its_rule(code):
    name = RULES["operations"][code]
    for n in (4, 5):
        keep, reach = ref._term_rule(name, n)
        for j in range(1 << n):
            for k in range(1 << n):
                want = (reach(j, k),) if keep(j, k) else ()
                assert qn._core._compact_closure(code, n, (j,), (k,)) == want, (name, n, j, k)
    # Sets: every blade a kept term reaches, once, ascending.
    a, b = (0, 3, 5, 6, 9, 14, 15), (1, 3, 7, 12, 13, 15)
    assert qn._core._compact_closure(code, 4, a, b) == tuple(ref.compact_closure(name, a, b, 4))


# (signature, a, b, out): sets out of bitmask order, a projection, a degenerate
# generator (factors of 0.0), a negative square.
TERM_CASES = {
    "Cl(3) vectors": ((1, 1, 1), (4, 1, 2), (1, 2, 4), (0, 3, 5, 6)),
    "PGA even x points": ((0, 1, 1, 1), (0, 3, 5, 9, 6, 10, 12, 15), (14, 13, 11, 7), (14, 13, 11, 7)),
    "CGA vectors, projected": ((1, 1, 1, 1, -1), (1, 2, 4, 8, 16), (16, 8, 4, 2, 1), (24, 0, 3, 17)),
    "Cl(1,3) mixed grades": ((1, -1, -1, -1), (15, 0, 6, 1), (3, 12, 5, 8), (9, 0, 15, 6, 10, 3)),
}


@pytest.mark.parametrize("case", TERM_CASES, ids=list(TERM_CASES))
@pytest.mark.parametrize("code", range(len(RULES["operations"])))
def test_the_compact_terms_are_the_model_s_in_its_order(code, case):
    """_compact_terms lists the model's terms, factors to the bit, and summing
    them from +0.0 in that order gives the gufunc's bits (what the benchmarks'
    loops of the same terms rely on)."""
    import struct

    import numpy as np

    name = RULES["operations"][code]
    signature, a_bits, b_bits, out_bits = TERM_CASES[case]
    got = qn._core._compact_terms(code, bytes(s & 0xFF for s in signature), a_bits, b_bits, out_bits)
    want = ref.compact_terms(name, a_bits, b_bits, out_bits, signature)
    as_bits = lambda terms: [[(struct.pack("<d", f), i, j) for f, i, j in row] for row in terms]  # noqa: E731
    assert as_bits(got) == as_bits(list(want)), name
    alg = qn.Algebra(list(signature))
    sets = [qn.BladeSet(alg, bits) for bits in (a_bits, b_bits, out_bits)]
    ufunc = getattr(alg, "_product")(name, *sets)
    rng = np.random.default_rng(code)
    a, b = rng.standard_normal((8, len(a_bits))), rng.standard_normal((8, len(b_bits)))
    summed = np.zeros((8, len(out_bits)))
    for o, row in enumerate(got):
        total = np.full(8, 0.0)
        for f, i, j in row:
            total = total + (f * a[:, i]) * b[:, j]
        summed[:, o] = total
    assert ufunc(a, b).tobytes() == summed.tobytes(), name


def test_compact_terms_refuses_what_the_product_refuses():
    with pytest.raises(ValueError, match="unknown operation 9"):
        qn._core._compact_terms(9, bytes((1, 1)), (1,), (1,), (0,))
    with pytest.raises(ValueError, match="twice"):
        qn._core._compact_terms(0, bytes((1, 1)), (1, 1), (1,), (0,))


def test_each_complement_reaches_the_complements_of_its_blades():
    assert RULES["complements"] == ("dual", "undual", "polarity")
    assert qn._core._compact_complement_closure(4, (0, 3, 12, 15)) == (0, 3, 12, 15)
    assert qn._core._compact_complement_closure(3, (1, 2)) == (5, 6)


def test_an_unknown_operation_or_a_blade_past_the_limit_is_refused():
    with pytest.raises(ValueError, match="unknown operation 9"):
        qn._core._compact_closure(9, 3, (1,), (1,))
    with pytest.raises(ValueError, match="blade 576460752303423488 is past"):
        qn._core._compact_closure(0, 59, (1 << 59,), (1,))
    with pytest.raises(ValueError, match="60 generators are too many"):
        qn._core._compact_closure(0, 60, (1,), (1,))
    with pytest.raises(ValueError, match="60 generators are too many"):
        qn._core._compact_complement_closure(60, (1,))


@pytest.mark.parametrize(
    ("kind", "flips"),
    [("reverse", ref.reverse_flips), ("involute", ref.involution_flips), ("conjugate", ref.conjugate_flips)],
)
def test_each_flip_negates_the_grades_of_its_rule(kind, flips):
    negated = RULES["flips"][kind]
    # A blade of each grade up to 9 (the grade's lowest generators).
    assert [negated[g % len(negated)] for g in range(10)] == [flips((1 << g) - 1) for g in range(10)]


def test_the_generator_limit_is_the_dense_products():
    assert RULES["max_generators"] == ref.CLIFFORD_MAX_GENERATORS
    assert qn.Algebra([1] * RULES["max_generators"]).n == 59
    with pytest.raises(ValueError, match="60 generators are more than the 59 supported"):
        qn.Algebra([1] * 60)


def test_the_models_algebras_and_point_sets_are_the_extensions():
    models = {name: tuple(rest) for name, *rest in RULES["models"]}
    assert list(models) == ["projective_points", "conformal_points"]
    pga, cga = qn.PGA(), qn.CGA()
    assert (pga.signature, pga.first, pga.point_set.bits) == models["projective_points"]
    assert pga.point_set.names == ("e123", "e023", "e013", "e012")
    assert (cga.signature, cga.first, cga.vector_set.bits) == models["conformal_points"]
    assert cga.vector_set == cga.vectors()


@pytest.mark.parametrize(
    "model, change",
    [
        ("projective_points", lambda s, x: (s, (x[1], x[0], *x[2:]))),  # the same blades in another order
        ("projective_points", lambda s, x: (s, (*x[:3], 0b0001))),  # one blade not a point's
        ("projective_points", lambda s, x: ((1, 1, 1, 1), x)),  # the points of another algebra
        ("conformal_points", lambda s, x: ((1, 1, 1, 1, 1), x)),
    ],
)
def test_a_models_pass_checks_its_algebra_blade_by_blade(model, change):
    # The native pass embeds and extracts these very coefficients: a set of
    # the right size but other blades is refused, not computed.
    code = [name for name, *_ in RULES["models"]].index(model)
    _, signature, _, points = RULES["models"][code]
    m = qn.Algebra(signature).even().bits
    qn._core._compact_model(code, bytes(b & 0xFF for b in signature), m, points, points, "t", "d")
    wrong_signature, wrong_points = change(signature, points)
    with pytest.raises(ValueError, match="the point sets do not match the model"):
        qn._core._compact_model(
            code, bytes(b & 0xFF for b in wrong_signature), m, wrong_points, wrong_points, "t", "d"
        )
