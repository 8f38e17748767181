"""qor_numpy's element-parallel loops (octonion_mul, octonion_norm, norm_squared, and
geometric_product in algebras of up to eight generators) on every route
this machine runs, each forced through QOR_KERNEL_ROUTE in a fresh interpreter: the bits of every
route against a transcription of the documented order and against the scalar route, over every
tail length of the vector blocks, packed, strided, transposed, reversed, unaligned and in-place
operands, NaN payloads, signed zeros, infinities against zeros and subnormals.

Where two NaNs meet in one operation the module passes on the left one (the running sum, the
left factor) on every route; the transcription here says so explicitly, since Python's own float
operations leave that order to the compiler that built the interpreter."""

import json
import math
import os
import struct
import subprocess
import sys
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("qor_numpy")

import reference as ref  # noqa: E402


def _cpu_flags():
    try:
        text = Path("/proc/cpuinfo").read_text()
    except OSError:
        return set()
    for line in text.splitlines():
        if line.startswith("flags"):
            return set(line.split(":", 1)[1].split())
    return set()


# The routes this build has that this processor runs.
ROUTES = ["scalar"] + (
    ["avx2"]
    if "avx2" in _cpu_flags() and "avx2" in __import__("qor_numpy")._kernel_routes
    else []
)

# Every tail length of a four-lane block and of the sums' sixteen vectors in flight.
COUNTS = [*range(10), 15, 16, 17, 19, 31, 33]
NORM_LENGTHS = [0, 1, 3, 4, 8, 13]

QUIET = 1 << 51


def from_bits(pattern):
    return struct.unpack("<d", struct.pack("<Q", pattern))[0]


def bits_of(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


NANS = [
    from_bits(0x7FF8_0000_0000_0001),
    from_bits(0xFFF8_0000_0000_BEEF),
    from_bits(0x7FF0_0000_0000_0002),  # signalling: quieted by its first operation
    from_bits(0x7FF8_0000_0000_0000),
]
SPECIALS = [
    0.0,
    -0.0,
    math.inf,
    -math.inf,
    *NANS,
    5e-324,
    -5e-324,
    from_bits(0x000F_FFFF_FFFF_FFFF),
    2.2250738585072014e-308,
    1.7976931348623157e308,
    1e-160,
    1e160,
]


# ---------------------------------------------------------------------------
# The transcription, with its NaN order written out


def quieted(x):
    return from_bits(bits_of(x) | QUIET)


def times(left, right):
    return quieted(left) if left != left else left * right


def plus(left, right):
    return quieted(left) if left != left else left + right


def model_octonion_mul(a, b):
    out = [0.0] * 8
    for i in range(8):
        x = a[i]
        if x == 0.0:
            continue
        for j in range(8):
            y = b[j]
            if y == 0.0:
                continue
            s, k = ref.OCTONION_TABLE[i][j]
            out[k] = plus(out[k], times(times(float(s), x), y))
    return out


def model_geometric_product(a, b, signature):
    out = [0.0] * len(a)
    for j, x in enumerate(a):
        if x == 0.0:
            continue
        for k, y in enumerate(b):
            if y == 0.0:
                continue
            swaps = sum(bin(j >> (q + 1)).count("1") for q in range(len(signature)) if k >> q & 1)
            factor = -1.0 if swaps % 2 else 1.0
            for m, entry in enumerate(signature):
                if (j & k) >> m & 1:
                    factor = factor * float(entry)
            out[j ^ k] = plus(out[j ^ k], times(times(factor, x), y))
    return out


# The algebras whose batches go through one laid-out set of terms.
SMALL_SIGNATURES = {
    "0": [],
    "1p": [1],
    "1d": [0],
    "2": [1, -1],
    "2d": [0, 1],
    "2s": [3, -2],
    "301": [1, 1, 1, 0],
    "41": [1, 1, 1, 1, -1],
    "5s": [2, -3, 0, 1, 1],
}


# Larger algebras, whose batches of 32 pairs or more take laid-out terms too (31: the general
# kernel, for the same bits). Eight generators get sparse operands: the model is slow, and the
# masked terms still meet every special value.
DENSE_SIGNATURES = {
    "6": ([1] * 6, 0.25),
    "6s": ([2, -3, 1, 0, 127, -128], 0.25),
    "7d": ([1, 1, 1, 0, -1, 1, -1], 0.5),
    "8": ([1, 1, 1, 1, 1, 1, 1, 1], 0.9),
    "8d": ([1, -1, 0, 1, 1, 1, -1, 1], 0.9),
}
DENSE_COUNTS = [31, 32, 33, 35]


def model_sum_of_squares(v):
    acc = -0.0
    for x in v:
        acc = plus(acc, times(x, x))
    return acc


# ---------------------------------------------------------------------------
# Inputs, and the child that runs them through the ufuncs on one route

# Each layout holds the same values as the packed rows X, in other memory.
LAYOUTS = """
import numpy as np

def packed(X):
    return X.copy()

def strided(X):
    Y = np.full((X.shape[0], 2 * X.shape[1]), 7.0)
    Y[:, ::2] = X
    return Y[:, ::2]

def gapped(X):
    Y = np.full((X.shape[0], X.shape[1] + 3), 7.0)
    Y[:, : X.shape[1]] = X
    return Y[:, : X.shape[1]]

def transposed(X):
    return np.asfortranarray(X)

def reversed_rows(X):
    return X[::-1].copy()[::-1]

def unaligned(X):
    raw = np.zeros(X.nbytes + 9, np.uint8)
    Y = np.ndarray(X.shape, dtype=np.float64, buffer=raw, offset=1)
    Y[...] = X
    return Y

LAYOUTS = {f.__name__: f for f in (packed, strided, gapped, transposed, reversed_rows, unaligned)}
"""

CHILD = (
    LAYOUTS
    + """
import json, sys
import qor_numpy as qn

data = np.load(sys.argv[1])  # (run with -c: argv[0] is "-c")
results = {"route": qn._kernel_route}
for key in data.files:
    if not key.startswith("a_"):
        continue
    tag = key[2:]
    A, B = data["a_" + tag], data["b_" + tag]
    for name, layout in LAYOUTS.items():
        a, b = layout(A), layout(B)
        if name == "unaligned" and a.size:
            assert not a.flags.aligned
        results[f"mul {tag} {name}"] = qn.octonion_mul(a, b).view(np.uint64).ravel().tolist()
    inplace = packed(A)
    qn.octonion_mul(inplace, B, out=inplace)
    results[f"mul {tag} in place"] = inplace.view(np.uint64).ravel().tolist()
for key in data.files:
    if not key.startswith("ga_"):
        continue
    tag = key[3:]
    A, B, sig = data["ga_" + tag], data["gb_" + tag], data["gs_" + tag]
    for name, layout in LAYOUTS.items():
        got = qn.geometric_product(layout(A), layout(B), sig)
        results[f"gp {tag} {name}"] = got.view(np.uint64).ravel().tolist()
for key in data.files:
    if not key.startswith("v_"):
        continue
    V = data[key]
    for name, layout in LAYOUTS.items():
        v = layout(V)
        results[f"norm {key} {name}"] = qn.octonion_norm(v).view(np.uint64).ravel().tolist()
        results[f"sq {key} {name}"] = qn.norm_squared(v).view(np.uint64).ravel().tolist()
json.dump(results, open(sys.argv[2], "w"))
"""
)


def _value(rng, zeros, specials):
    r = rng.random()
    if r < zeros:
        return float(rng.choice([0.0, -0.0]))
    if r < zeros + specials:
        return SPECIALS[rng.integers(len(SPECIALS))]
    return float(rng.uniform(-1.0, 1.0) * 2.0 ** rng.integers(-30, 30))


def _rows(rng, n, length, zeros, specials):
    return np.array(
        [[_value(rng, zeros, specials) for _ in range(length)] for _ in range(n)], dtype=np.float64
    ).reshape(n, length)


@pytest.fixture(scope="module")
def cases(tmp_path_factory):
    """Batches for every count, from all finite to full of specials, and their expected bits."""
    rng = np.random.default_rng(23)
    arrays = {}
    expected = {}

    def geometric_case(tag, signature, A, B):
        arrays["ga_" + tag], arrays["gb_" + tag] = A, B
        arrays["gs_" + tag] = np.array(signature, dtype=np.int8)
        expected["gp " + tag] = [
            bits_of(x)
            for a, b in zip(A.tolist(), B.tolist())
            for x in model_geometric_product(a, b, signature)
        ]

    for n in COUNTS:
        for mix, (zeros, specials) in enumerate([(0.3, 0.0), (0.25, 0.25), (0.1, 0.6)]):
            tag = f"n{n}m{mix}"
            A = _rows(rng, n, 8, zeros, specials)
            B = _rows(rng, n, 8, zeros, specials)
            arrays["a_" + tag], arrays["b_" + tag] = A, B
            expected["mul " + tag] = [
                bits_of(x) for a, b in zip(A.tolist(), B.tolist()) for x in model_octonion_mul(a, b)
            ]
        for name, signature in SMALL_SIGNATURES.items():
            tag = f"n{n}s{name}"
            dim = 1 << len(signature)
            A = _rows(rng, n, dim, 0.25, 0.3)
            B = _rows(rng, n, dim, 0.25, 0.3)
            geometric_case(tag, signature, A, B)
        for length in NORM_LENGTHS:
            key = f"v_n{n}l{length}"
            V = _rows(rng, n, length, 0.2, 0.3)
            arrays[key] = V
            sums = np.array([model_sum_of_squares(v) for v in V.tolist()], dtype=np.float64)
            expected["sq " + key] = sums.view(np.uint64).ravel().tolist()
            # The hardware root, which passes a NaN's payload on.
            expected["norm " + key] = np.sqrt(sums).view(np.uint64).ravel().tolist()
    for n in DENSE_COUNTS:
        for name, (signature, zeros) in DENSE_SIGNATURES.items():
            tag = f"n{n}s{name}"
            dim = 1 << len(signature)
            A = _rows(rng, n, dim, zeros, 0.3 * (1 - zeros))
            B = _rows(rng, n, dim, 0.25, 0.3)
            geometric_case(tag, signature, A, B)
    path = tmp_path_factory.mktemp("lanes") / "cases.npz"
    np.savez(path, **arrays)
    return path, expected


def run_child(code, route, *args):
    """`code` in a fresh interpreter (the route is decided once per process), finding the very
    module this session imported; route None leaves QOR_KERNEL_ROUTE unset."""
    import qor_numpy

    env = dict(os.environ)
    # The folder that holds the package qor_numpy.
    module_dir = os.path.dirname(os.path.dirname(os.path.abspath(qor_numpy.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, (module_dir, env.get("PYTHONPATH"))))
    if route is None:
        env.pop("QOR_KERNEL_ROUTE", None)  # the default: the widest route this machine runs
    else:
        env["QOR_KERNEL_ROUTE"] = route
    env["QOR_NUM_THREADS"] = "3"
    return subprocess.run(
        [sys.executable, "-c", code, *map(str, args)],
        env=env,
        capture_output=True,
        encoding="utf-8",
        timeout=300,
    )


@pytest.fixture(scope="module")
def by_route(cases, tmp_path_factory):
    """Each route's results, computed in an interpreter of its own."""
    path, _ = cases
    found = {}
    for route in ROUTES:
        out = tmp_path_factory.mktemp("route") / f"{route}.json"
        done = run_child(CHILD, route, path, out)
        assert done.returncode == 0, done.stderr[-3000:]
        found[route] = json.loads(out.read_text())
    return found


@pytest.mark.parametrize("route", ROUTES)
def test_forced_route_is_taken(by_route, route):
    assert by_route[route]["route"] == route


@pytest.mark.parametrize("route", ROUTES)
def test_every_route_gives_the_documented_bits(cases, by_route, route):
    _, expected = cases
    results = by_route[route]
    checked = 0
    for key, got in results.items():
        if key == "route":
            continue
        kind, tag, layout = key.split(" ", 2)
        want = expected[f"{kind} {tag}"]
        assert got == want, f"{route}: {key}"
        checked += 1
    # Every case, in every layout, came back.
    assert checked == sum(7 if k.startswith("mul") else 6 for k in expected)
    assert any(k.startswith("gp ") for k in results) and any(k.startswith("sq ") for k in results)


def test_routes_agree_bit_for_bit(by_route):
    if len(ROUTES) < 2:
        pytest.skip("only the scalar route runs on this machine")
    scalar = by_route["scalar"]
    for route in ROUTES[1:]:
        other = {k: v for k, v in by_route[route].items() if k != "route"}
        assert other == {k: v for k, v in scalar.items() if k != "route"}


def test_unknown_route_name_falls_back_to_the_widest():
    done = run_child("import qor_numpy as qn; print(qn._kernel_route)", "avx-9000")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == ROUTES[-1]


@pytest.mark.parametrize(
    ("a", "b", "want"),
    [
        # ±0.0 against ±inf and NaN takes no part: every sum stays +0.0.
        ([0.0, -0.0, 0.0, -0.0, 0.0, 0.0, 0.0, 0.0], [math.inf] * 4 + NANS, [0.0] * 8),
        # Two NaNs in one sum: the running sum's wins; in one product, the left factor's.
        (
            [NANS[0], NANS[1]] + [0.0] * 6,
            [1.0, from_bits(0x7FF8_0000_0000_0003)] + [0.0] * 6,
            [NANS[0], NANS[0]] + [0.0] * 6,
        ),
    ],
    ids=["zeros-shield-inf-and-nan", "left-nan-wins"],
)
@pytest.mark.parametrize("count", [1, 4, 5])
def test_documented_cases_on_this_process_route(a, b, want, count):
    import qor_numpy as qn

    A = np.array([a] * count)
    B = np.array([b] * count)
    got = qn.octonion_mul(A, B)
    assert got.view(np.uint64).tolist() == [[bits_of(x) for x in want]] * count
    assert [bits_of(x) for x in model_octonion_mul(a, b)] == [bits_of(x) for x in want]


# The geometric products past the element-parallel loops, which take the route too: the dense
# rows (pairs with signatures of their own, batches too small or algebras too large to lay out,
# the list API with and without its factor table) and the compact plans (their listed terms, one
# product at a time and four at once, and the dense rows on zero-extended copies). Each result's
# bits, and which route each module reports.
PRODUCTS_CHILD = r"""
import json, sys
import numpy as np
import qor_numpy as qn
import qor_runtime
import qor_spectral_core as q

rng = np.random.default_rng(27)
NAN_PAYLOADS = [0x7FF8000000000000 | p for p in (1, 0x2A, 0x51, 0x7FF)]


def operands(n, dim, nans):
    v = rng.standard_normal((n, dim)) * 2.0 ** rng.integers(-30, 30, (n, dim))
    v[rng.random((n, dim)) < 0.3] = 0.0
    v[rng.random((n, dim)) < 0.05] = -0.0
    v[rng.random((n, dim)) < 0.03] = np.inf
    if nans:
        spots = rng.random((n, dim)) < 0.05
        payloads = rng.choice(NAN_PAYLOADS, size=int(spots.sum())).astype(np.uint64)
        v[spots] = payloads.view(np.float64)
    return v


def bits(x):
    return np.ascontiguousarray(x, dtype=np.float64).view(np.uint64).ravel().tolist()


found = {"route": qn._kernel_route, "instruction_set": qor_runtime._build()["instruction_set"]}
# Where two NaNs meet, the dense rows pass on the left one up to eight generators; past them the
# operands hold none (every NaN is then the one arithmetic makes).
for signature in ([1, 1, 0, 1, 1, -1], [1, -1, 1, 0, 1, 1, 1, -1], [1, 0, 1, 1, -1, 1, 1, 1, 1]):
    m = len(signature)
    nans = m <= 8
    for n in (1, 3, 40):
        a, b = operands(n, 1 << m, nans), operands(n, 1 << m, nans)
        sig = np.array(signature, dtype=np.int8)
        found[f"shared m{m} n{n}"] = bits(qn.geometric_product(a, b, sig))
        each = np.tile(sig, (n, 1))
        found[f"own m{m} n{n}"] = bits(qn.geometric_product(a, b, each))
        listed = q.geometric_product_n(a.tolist(), b.tolist(), signature)
        found[f"list m{m} n{n}"] = bits(np.array(listed))
for signature in ([1, 1, 1, 0], [1, 1, 1, 1, -1], [1, -1, 1, 1, 0, 1, 1]):
    alg = qn.Algebra(signature)
    sets = {"even": alg.even(), "all": alg.all(), "vectors": alg.vectors()}
    for left, right in (("even", "even"), ("all", "all"), ("vectors", "even"), ("all", "even")):
        x, y = sets[left], sets[right]
        for n in (1, 4, 7, 33):
            a, b = operands(n, len(x), True), operands(n, len(y), True)
            key = f"compact {signature} {left}*{right} n{n}"
            found[key] = bits(alg.geometric(x, y)(a, b))
            found[key + " shared left"] = bits(alg.geometric(x, y)(a[:1], b))
            # The term rules beyond the geometric product, the sums and the complements.
            for op in ("inner", "commutator", "anticommutator", "regressive", "add", "subtract"):
                found[f"compact {op} {signature} {left}*{right} n{n}"] = bits(getattr(alg, op)(x, y)(a, b))
            for op in ("dual", "undual"):
                found[f"compact {op} {signature} {left} n{n}"] = bits(getattr(alg, op)(x)(a))
    m, xs = alg.even(), alg.vectors()
    found[f"sandwich {signature}"] = bits(alg.sandwich(m, xs)(operands(9, len(m), True),
                                                             operands(9, len(xs), True)))
with open(sys.argv[1], "w") as f:
    json.dump(found, f)
"""


@pytest.fixture(scope="module")
def products_by_route(tmp_path_factory):
    """The products' bits under QOR_KERNEL_ROUTE=scalar and under the default route."""
    found = {}
    for route in ("scalar", None):
        out = tmp_path_factory.mktemp("products") / f"{route}.json"
        done = run_child(PRODUCTS_CHILD, route, out)
        assert done.returncode == 0, done.stderr[-3000:]
        found[route] = json.loads(out.read_text())
    return found


def test_both_modules_report_the_route_taken(products_by_route):
    # One fact in two spellings: qor_runtime calls the scalar route "portable".
    spelled = {"scalar": "portable", "avx2": "avx2"}
    for forced, want in (("scalar", "scalar"), (None, ROUTES[-1])):
        got = products_by_route[forced]
        assert (got["route"], got["instruction_set"]) == (want, spelled[want])


def test_scalar_route_gives_the_default_routes_bits_for_dense_and_compact_products(
    products_by_route,
):
    scalar, default = products_by_route["scalar"], products_by_route[None]
    keys = [k for k in scalar if k not in ("route", "instruction_set")]
    # Every kind of product came back, NaNs of more than one payload among the results.
    assert {k.split(" ")[0] for k in keys} == {"shared", "own", "list", "compact", "sandwich"}
    assert len({x for k in keys for x in scalar[k] if (x >> 52) & 0x7FF == 0x7FF and x & QUIET}) > 1
    differing = [k for k in keys if scalar[k] != default[k]]
    assert not differing, differing[:5]
    assert set(default) == set(scalar)
