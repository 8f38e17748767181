"""Norms, inverses, square roots, exp and log over blade sets: bit for bit
against a pure-Python model of each documented sequence (the reference
products, Python's IEEE arithmetic, the C library's cos, sin, cosh, sinh,
atan2 and atanh), by their algebraic identities, and against kingdon where present."""

import math
import random

import pytest

np = pytest.importorskip("numpy")
qn = pytest.importorskip("qor_numpy")

import reference as ref  # noqa: E402
from support import assert_same_bits, libm  # noqa: E402


# --- the model ---------------------------------------------------------------


def canonical(bits):
    return sorted(set(bits), key=lambda b: (b.bit_count(), [m for m in range(b.bit_length()) if b >> m & 1]))


def gp(sig, x, xb, y, yb, ob, op="geometric"):
    return ref.compact_product(op, x, xb, y, yb, ob, sig)


def closure(xb, yb):
    return canonical(ref.compact_closure("geometric", xb, yb))


def rev(x, xb):
    return ref.compact_select(x, xb, xb, ref.reverse_flips)


def conj(x, xb):
    return ref.compact_select(x, xb, xb, ref.conjugate_flips)


def invol(x, xb):
    return ref.compact_select(x, xb, xb, ref.involution_flips)


def flip_grades(x, xb, grades):
    return [-v if b.bit_count() in grades else v for v, b in zip(x, xb)]


cos, sin, cosh, sinh, atanh = (libm(n) for n in ("cos", "sin", "cosh", "sinh", "atanh"))
atan2 = libm("atan2", 2)
# IEEE square root: NaN below zero (where the math module raises).
sqrt = libm("sqrt")


def nan_first(left, right, plain):
    """Where a NaN meets another value the left one passes on, else the right
    one with its sign: the order the fused sequences fix, as the products do."""
    return left if left != left else right if right != right else plain


def div(p, q):
    return nan_first(p, q, float(np.float64(p) / np.float64(q)))


def add(p, q):
    return nan_first(p, q, p + q)


def sub(p, q):
    return nan_first(p, q, p - q)


def mul(p, q):
    return nan_first(p, q, p * q)


def model_norm_squared(sig, x, xb):
    return gp(sig, x, xb, rev(x, xb), xb, [0], "scalar")[0]


def study_blades(sig, xb, cga=False):
    """The grade-4 blades of x ~x a Study step removes: those holding a null
    generator, or in CGA every one (a rigid motion's drift there is null)."""
    null = sum(1 << m for m, s in enumerate(sig) if s == 0)
    if cga:
        null = (1 << len(sig)) - 1
    if not null or any(b.bit_count() % 2 for b in xb):
        return []
    return [b for b in closure(xb, xb) if b.bit_count() == 4 and b & null]


def model_normalize(sig, x, xb, cga=False):
    g4 = study_blades(sig, xb, cga)
    if not g4:
        n = math.sqrt(abs(model_norm_squared(sig, x, xb)))
        return [div(v, n) for v in x], xb
    sb = [0] + g4
    s = gp(sig, x, xb, rev(x, xb), xb, sb)
    inv = div(1.0, sqrt(s[0]))
    y = [mul(v, inv) for v in x]
    fac = [1.0] + [div(sub(0.0, v), add(s[0], s[0])) for v in s[1:]]
    ob = closure(xb, sb)
    return gp(sig, y, xb, fac, sb, ob), ob


def always_scalar(sig, xb):
    # Numerically: a ~a of random values has no other blade.
    rng = random.Random(0)
    x = [rng.uniform(1, 2) for _ in xb]
    full = closure(xb, xb)
    prod = gp(sig, x, xb, rev(x, xb), xb, full)
    return all(abs(v) < 1e-9 for v, b in zip(prod, full) if b)


def model_inverse(sig, x, xb):
    n = len(sig)
    if always_scalar(sig, xb):
        ns = model_norm_squared(sig, x, xb)
        return [div(v, ns) for v in rev(x, xb)], xb
    if study_blades(sig, xb) == [15] and n == 4:
        r = rev(x, xb)
        s0, b = gp(sig, x, xb, r, xb, [0, 15])
        ob = closure(xb, [0, 15])
        return gp(sig, [div(v, s0) for v in r], xb, [1.0, div(sub(0.0, b), s0)], [0, 15], ob), ob
    c = conj(x, xb)
    if n <= 2:
        nb, num = xb, c
    elif n in (3, 5):
        p1 = closure(xb, xb)
        t1 = gp(sig, c, xb, invol(x, xb), xb, p1)
        bb = closure(p1, xb)
        b = gp(sig, t1, p1, rev(x, xb), xb, bb)
        if n == 3:
            nb, num = bb, b
        else:
            mb = closure(xb, bb)
            m = flip_grades(gp(sig, x, xb, b, bb, mb), mb, (1, 4))
            nb = closure(bb, mb)
            num = gp(sig, b, bb, m, mb, nb)
    else:
        mb = closure(xb, xb)
        m = flip_grades(gp(sig, x, xb, c, xb, mb), mb, (3, 4))
        nb = closure(xb, mb)
        num = gp(sig, c, xb, m, mb, nb)
    d = gp(sig, x, xb, num, nb, [0], "scalar")[0]
    return [div(v, d) for v in num], nb


def model_sqrt(sig, x, xb, cga=False):
    pb = canonical(list(xb) + [0])
    y = ref.compact_select(x, xb, pb, lambda b: False)
    i = pb.index(0)
    y[i] = add(y[i], 1.0)
    return model_normalize(sig, y, pb, cga)


def cos_sinc(lam):
    r = math.sqrt(abs(lam))
    neg, pos, zero = lam < 0.0, lam > 0.0, lam == 0.0
    rs = 1.0 if zero else r
    c = cos(r) if neg else 1.0 if zero else cosh(r)
    s = div(sin(r), rs) if neg else div(sinh(r), rs) if pos else 1.0 if zero else lam
    return c, s


def model_exp(sig, x, xb):
    sq = closure(xb, xb)
    g4 = [b for b in sq if b.bit_count() == 4]
    s = gp(sig, x, xb, x, xb, [0] + g4)
    if not g4:
        c, sc = cos_sinc(s[0])
        return [c] + [mul(sc, v) for v in x], canonical([0] + list(xb))
    alpha, b = s[0], s[1:]
    beta = gp(sig, b, g4, b, g4, [0], "scalar")[0]
    d = sqrt(sub(mul(alpha, alpha), beta))
    l1, l2 = mul(add(alpha, d), 0.5), mul(sub(alpha, d), 0.5)
    h = [mul(v, 0.5) for v in b]
    cb = [k for k in closure(xb, g4) if k.bit_count() == 2]
    c = gp(sig, x, xb, h, g4, cb)
    c1, s1 = cos_sinc(l1)
    c2, s2 = cos_sinc(l2)
    if d == 0.0:
        p, q = mul(c1, s1), 0.0
    else:
        p = div(sub(mul(mul(c2, s1), l1), mul(mul(c1, s2), l2)), d)
        q = div(sub(mul(c1, s2), mul(c2, s1)), d)
    ub = canonical(list(xb) + cb)
    bu = ref.compact_select(x, xb, ub, lambda k: False)
    cu = ref.compact_select(c, cb, ub, lambda k: False)
    biv = [add(mul(p, u), mul(q, w)) for u, w in zip(bu, cu)]
    return [mul(c1, c2)] + biv + [mul(mul(s1, s2), v) for v in h], canonical([0] + ub + g4)


def simple_log_factor(s, lam):
    r = math.sqrt(abs(lam))
    if lam < 0.0:
        return div(atan2(r, s), r)
    if lam > 0.0:
        return div(atanh(div(r, s)), r)
    return div(1.0, s)


def model_log(sig, x, xb):
    xs = [k for k in xb if k.bit_count() == 2]
    bv = ref.compact_select(x, xb, xs, lambda k: False)
    s = ref.compact_select(x, xb, [0], lambda k: False)[0]
    lam = gp(sig, bv, xs, bv, xs, [0], "scalar")[0]
    pseudo = (1 << len(sig)) - 1
    g4 = [b for b in closure(xs, xs) if b.bit_count() == 4]
    if not g4:
        k = simple_log_factor(s, lam)
        return [mul(k, v) for v in bv], xs
    if sorted(sig) != [0, 1, 1, 1]:
        sq = gp(sig, bv, xs, bv, xs, [0] + g4)
        alpha, b = sq[0], sq[1:]
        d = math.sqrt(alpha * alpha - gp(sig, b, g4, b, g4, [0], "scalar")[0])
        m1, m2 = (alpha + d) * 0.5, (alpha - d) * 0.5
        cb = [k for k in closure(xs, g4) if k.bit_count() == 2]
        ub = canonical(xs + cb)
        c = ref.compact_select(gp(sig, bv, xs, [v * 0.5 for v in b], g4, cb), cb, ub, lambda k: False)
        xu = ref.compact_select(bv, xs, ub, lambda k: False)
        if d == 0.0:
            x1, x2 = xu, [0.0] * len(ub)
        else:
            x1 = [div(m1 * p - q, d) for p, q in zip(xu, c)]
            x2 = [div(q - m2 * p, d) for p, q in zip(xu, c)]
        c1 = math.sqrt(s * s - m2)
        c2 = div(s, c1)
        y2 = [div(v, c1) for v in x2]
        l2 = gp(sig, y2, ub, y2, ub, [0], "scalar")[0]
        if abs(c2) >= 0.5:
            y1 = [div(v, c2) for v in x1]
        else:
            wb = [k for k in xb if k.bit_count() == 4]
            w = ref.compact_select(x, xb, wb, lambda k: False)
            y1 = [div(v, l2) for v in gp(sig, w, wb, y2, ub, ub)]
        l1 = gp(sig, y1, ub, y1, ub, [0], "scalar")[0]
        k1, k2 = simple_log_factor(c1, l1), simple_log_factor(c2, l2)
        x1, x2 = y1, y2
        return [k1 * p + k2 * q for p, q in zip(x1, x2)], ub
    p = ref.compact_select(x, xb, [pseudo], lambda k: False)[0]
    r = sqrt(sub(0.0, lam))
    theta = atan2(r, s)
    if r == 0.0:
        u, v = div(1.0, s), 0.0
    else:
        u, v = div(theta, r), div(mul(p, sub(mul(theta, s), r)), mul(mul(r, r), r))
    xi = gp(sig, bv, xs, [1.0], [pseudo], xs)
    return [add(mul(u, a), mul(v, b)) for a, b in zip(bv, xi)], xs


def batch(model, sig, rows, xb):
    outs = [model(sig, list(map(float, row)), list(xb))[0] for row in rows]
    return np.array(outs)


# --- fixtures ----------------------------------------------------------------


PGA_SIG = [0, 1, 1, 1]
CGA_SIG = [1, 1, 1, 1, -1]


def drifted_motors(rng, count):
    """Normalised 3D PGA motors, scaled and nudged off the motor manifold."""
    pga = qn.PGA()
    axis = rng.normal(size=(count, 3))
    m = pga.motor(axis=axis, angle=rng.uniform(-3, 3, count), translation=rng.normal(size=(count, 3)))
    return m * rng.uniform(0.5, 2.0, (count, 1)) + rng.normal(scale=1e-3, size=m.shape)


def rows(rng, alg, layout, count):
    return rng.normal(size=(count, len(layout)))


# --- bits against the model --------------------------------------------------


CASES = [
    ("Cl3 even", [1, 1, 1], lambda a: a.even()),
    ("Cl3 vectors", [1, 1, 1], lambda a: a.vectors()),
    ("Cl2 all", [1, -1], lambda a: a.all()),
    ("Cl3 all", [1, 1, -1], lambda a: a.all()),
    ("PGA even", PGA_SIG, lambda a: a.even()),
    ("Cl4 all", [1, 1, 1, 1], lambda a: a.all()),
    ("CGA even", CGA_SIG, lambda a: a.even()),
    ("CGA vectors", CGA_SIG, lambda a: a.vectors()),
    ("Cl5 sparse", [1, -1, 2, 1, 0], lambda a: a.blades(["1", "e1", "e23", "e145", "e2345"])),
]


@pytest.mark.parametrize("name, sig, layout", CASES, ids=[c[0] for c in CASES])
def test_norms_normalize_and_inverse_have_the_models_bits(name, sig, layout):
    alg = qn.Algebra(sig, first=0 if sig == PGA_SIG else 1)
    a = layout(alg)
    rng = np.random.default_rng(len(name))
    x = rows(rng, alg, a, 40)
    if sig == PGA_SIG:
        x = drifted_motors(rng, 40)
    x[0] = 0.0  # a null multivector: IEEE results, no exception
    with np.errstate(all="ignore"):
        assert_same_bits(alg.norm_squared(a)(x)[..., 0], [model_norm_squared(sig, list(r), a.bits) for r in x])
        assert_same_bits(
            alg.norm(a)(x)[..., 0], [math.sqrt(abs(model_norm_squared(sig, list(r), a.bits))) for r in x]
        )
        got = alg.normalize(a)(x)
        assert_same_bits(got, batch(model_normalize, sig, x, a.bits))
        inv = alg.inverse(a)
        assert inv.output.bits == tuple(model_inverse(sig, list(x[1]), a.bits)[1])
        assert_same_bits(inv(x), batch(model_inverse, sig, x, a.bits))
    assert np.isnan(got[0]).all() or np.isinf(got[0]).any()
    # The inverse is one: a a⁻¹ = 1 where a is invertible.
    one = alg.geometric(a, inv.output, into=alg.all())(x[1:], inv(x[1:]))
    want = np.zeros_like(one)
    want[..., 0] = 1.0
    np.testing.assert_allclose(one, want, atol=1e-9)


@pytest.mark.parametrize(
    "sig, make",
    [
        ([1, 1, 1], lambda a: a.blades(grades=2)),
        (PGA_SIG, lambda a: a.blades(grades=2)),
        ([1, 1, 1, 1], lambda a: a.blades(grades=2)),
        ([1, 1, 1, 1, 1], lambda a: a.blades(grades=2)),
        (CGA_SIG, lambda a: a.blades(grades=2)),
        ([1, 1, -1], lambda a: a.blades(grades=2)),
        ([1, 1, 1, 1, 1, 1, 1], lambda a: a.blades(["e12", "e13"])),
        # Two commuting parts whose cross term reaches e24, a blade the operand lacks: the
        # operand is copied into the union set, not read in place.
        ([1, 1, 1, 1], lambda a: a.blades(["e12", "e13", "e34"])),
    ],
)
def test_exp_of_bivectors_has_the_models_bits_and_is_the_series(sig, make):
    alg = qn.Algebra(sig, first=0 if sig == PGA_SIG else 1)
    b = make(alg)
    rng = np.random.default_rng(len(sig) + len(b))
    x = rng.normal(size=(60, len(b)))
    x[0] = 0.0
    x[1, 1:] = 0.0  # simple
    e = alg.exp(b)
    assert_same_bits(e(x), batch(model_exp, sig, x, b.bits))
    # NaN and infinite coefficients follow the same sequence (no flag stops it).
    odd = x[:4].copy()
    odd[2, 0], odd[3, -1] = np.nan, np.inf
    with np.errstate(all="ignore"):
        assert_same_bits(e(odd), batch(model_exp, sig, odd, b.bits))
        assert np.isnan(e(odd)[2]).any()
    assert e.output.bits == tuple(model_exp(sig, list(x[2]), b.bits)[1])
    # Against the power series, summed on the dense layout.
    series = np.zeros(x.shape[:-1] + (alg.dimension,))
    term = series.copy()
    term[..., 0] = 1.0
    dense_b = alg.to_dense(b)(x)
    for k in range(1, 60):
        series += term
        term = qn.geometric_product(term, dense_b, sig) / k
    np.testing.assert_allclose(alg.to_dense(e.output)(e(x)), series, atol=1e-9, rtol=1e-9)


def rigid_cga_bivectors(rng, cga, count):
    """Rotation planes of e1..e3 and translations t e_inf ∧ e_i (e_inf = e4 + e5)."""
    b = cga.blades(grades=2)
    x = np.zeros((count, len(b)))
    for i, j in [(0, 1), (0, 2), (1, 2)]:
        x[:, b.position(cga.bits(f"e{i + 1}{j + 1}"))] = rng.normal(size=count) * 0.5
    for i in range(3):
        t = rng.normal(size=count) * 0.5
        x[:, b.position(cga.bits(f"e{i + 1}4"))] -= t
        x[:, b.position(cga.bits(f"e{i + 1}5"))] -= t
    return x


@pytest.mark.parametrize("sig", [[1, 1, 1], PGA_SIG, [1, 1, -1], [0, 1, 1], CGA_SIG, [1, 1, 1, 1], [1] * 5])
def test_log_has_the_models_bits_and_inverts_exp(sig):
    alg = qn.Algebra(sig, first=0 if 0 in sig else 1)
    b = alg.blades(grades=2)
    rng = np.random.default_rng(7)
    # Angles within (0, π/2) per part: the principal branch of every rule.
    x = rng.normal(size=(50, len(b))) * (0.8 if len(sig) < 4 else 0.25)
    x[0] = 0.0
    if sig == PGA_SIG:
        x[1, 3:] = 0.0  # a pure translation
    if sig == CGA_SIG:
        x = rigid_cga_bivectors(rng, alg, 50)
        x[0] = 0.0
    e = alg.exp(b)
    r = e(x)
    log = alg.log(e.output)
    with np.errstate(all="ignore"):
        assert_same_bits(log(r), batch(model_log, sig, r, e.output.bits))
    # exp of the log is the rotor; the log is the bivector on the principal branch.
    np.testing.assert_allclose(e(log(r)), r, atol=1e-12)
    if sig != [1, 1, -1]:
        np.testing.assert_allclose(log(r), x, atol=1e-9)


@pytest.mark.parametrize("sig", [[1, 1, 1], PGA_SIG, CGA_SIG])
def test_sqrt_of_rotors_and_motors_has_the_models_bits_and_squares_back(sig):
    alg = {tuple(PGA_SIG): qn.PGA(), tuple(CGA_SIG): qn.CGA()}.get(tuple(sig)) or qn.Algebra(sig)
    rng = np.random.default_rng(3)
    b = alg.blades(grades=2)
    x = rng.normal(size=(30, len(b)))
    if sig == CGA_SIG:
        # Rigid motions: rotation planes of e1..e3, translations e_inf e_i.
        x = np.zeros((30, len(b)))
        for i, j in [(0, 1), (0, 2), (1, 2)]:
            x[:, b.position(alg.bits(f"e{i + 1}{j + 1}"))] = rng.normal(size=30)
        for i in range(3):
            t = rng.normal(size=30) * 0.5
            x[:, b.position(alg.bits(f"e{i + 1}4"))] -= t
            x[:, b.position(alg.bits(f"e{i + 1}5"))] -= t
    e = alg.exp(b)
    m = e(x)
    root = alg.sqrt(e.output)
    assert_same_bits(root(m), batch(lambda *a: model_sqrt(*a, cga=sig == CGA_SIG), sig, m, e.output.bits))
    sq = alg.geometric(root.output, root.output, into=e.output)(root(m), root(m))
    np.testing.assert_allclose(sq, m, atol=1e-9)


def test_study_normalisation_removes_the_pseudoscalar_drift():
    pga = qn.PGA()
    m = drifted_motors(np.random.default_rng(11), 1000)
    n = pga.normalize(pga.motor_set)(m)
    mm = pga.geometric(pga.motor_set, pga.motor_set)(n, pga.reverse(pga.motor_set)(n))
    want = np.zeros_like(mm)
    want[..., 0] = 1.0
    np.testing.assert_allclose(mm, want, atol=1e-14)
    # The plain division leaves e0123 drift that the Study step removes.
    plain = m / pga.norm(pga.motor_set)(m)
    pp = pga.geometric(pga.motor_set, pga.motor_set)(plain, pga.reverse(pga.motor_set)(plain))
    assert np.abs(pp[..., -1]).max() > 1e-6


def test_interpolate_runs_from_m1_to_m2_along_the_screw():
    pga = qn.PGA()
    rng = np.random.default_rng(5)
    m1 = pga.normalize(pga.motor_set)(drifted_motors(rng, 20))
    m2 = pga.normalize(pga.motor_set)(drifted_motors(rng, 20))
    # Principal branch: same hemisphere.
    dot = pga.scalar_product(pga.motor_set, pga.motor_set)(m1, pga.reverse(pga.motor_set)(m2))
    m2 = np.where(pga.compose(pga.reverse(pga.motor_set)(m1), m2)[..., :1] < 0, -m2, m2)
    del dot
    np.testing.assert_allclose(pga.interpolate(m1, m2, 0.0), m1, atol=1e-12)
    np.testing.assert_allclose(pga.interpolate(m1, m2, 1.0), m2, atol=1e-9)
    half = pga.interpolate(m1, m2, 0.5)
    # Two half steps make the whole step from m1.
    step = pga.compose(pga.reverse(pga.motor_set)(m1), half)
    np.testing.assert_allclose(pga.compose(m1, pga.compose(step, step)), m2, atol=1e-9)
    ts = np.linspace(0, 1, 5)[:, None]
    out = np.empty((5, 20, 8))
    assert pga.interpolate(m1, m2, ts, out=out) is out
    assert_same_bits(out[2], half)


def model_interpolate(sig, m1, m2, t, mb):
    """m1 exp(t log(~m1 m2)), each step as the model's own."""
    d = gp(sig, rev(m1, mb), mb, m2, mb, mb)
    lg, xs = model_log(sig, d, mb)
    e, eb = model_exp(sig, [mul(t, v) for v in lg], xs)
    return gp(sig, m1, mb, e, eb, mb)


# --- the native route ----------------------------------------------------------


def ieee_rows(rng, width, count=24):
    """Random rows, then rows of the values that stop arithmetic: zeros of
    both signs, NaNs of both signs (two of them meeting), infinities."""
    x = rng.normal(size=(count, width))
    x[0] = 0.0
    x[1] = -0.0
    x[2, 0] = np.nan
    x[3, -1] = np.inf
    x[4, 0], x[4, -1] = np.nan, -np.nan
    x[5, 0], x[5, -1] = -np.nan, np.nan
    x[6, :] = -np.inf
    x[7, 1:] = 0.0
    x[8, 0] = 0.0
    return x


# (name, signature, blade set, operation, model, whether it runs natively)
NATIVE = [
    ("PGA motors", PGA_SIG, lambda a: a.even(), "normalize", model_normalize, True),
    ("PGA motors", PGA_SIG, lambda a: a.even(), "inverse", model_inverse, True),
    ("PGA motors", PGA_SIG, lambda a: a.even(), "sqrt", model_sqrt, True),
    ("PGA motors", PGA_SIG, lambda a: a.even(), "log", model_log, True),
    ("PGA bivectors", PGA_SIG, lambda a: a.blades(grades=2), "exp", model_exp, True),
    ("PGA rotors", PGA_SIG, lambda a: a.blades(["1", "e12", "e13", "e23"]), "normalize", model_normalize, True),
    ("PGA rotors", PGA_SIG, lambda a: a.blades(["1", "e12", "e13", "e23"]), "inverse", model_inverse, True),
    ("PGA rotors", PGA_SIG, lambda a: a.blades(["1", "e12", "e13", "e23"]), "log", model_log, True),
    ("Cl3 rotors", [1, 1, 1], lambda a: a.even(), "normalize", model_normalize, True),
    ("Cl3 rotors", [1, 1, 1], lambda a: a.even(), "inverse", model_inverse, True),
    ("Cl3 rotors", [1, 1, 1], lambda a: a.even(), "sqrt", model_sqrt, True),
    ("Cl3 rotors", [1, 1, 1], lambda a: a.even(), "log", model_log, True),
    ("Cl3 bivectors", [1, 1, 1], lambda a: a.blades(grades=2), "exp", model_exp, True),
    ("Cl3 vectors", [1, 1, 1], lambda a: a.vectors(), "inverse", model_inverse, True),
    ("Cl(2,1) rotors", [1, 1, -1], lambda a: a.even(), "log", model_log, True),
    ("Cl4 bivectors", [1, 1, 1, 1], lambda a: a.blades(grades=2), "exp", model_exp, True),
    ("CGA bivectors", CGA_SIG, lambda a: a.blades(grades=2), "exp", model_exp, True),
    ("CGA vectors", CGA_SIG, lambda a: a.vectors(), "normalize", model_normalize, True),
    ("Cl4 all", [1, 1, 1, 1], lambda a: a.all(), "inverse", model_inverse, False),
    ("CGA even", CGA_SIG, lambda a: a.even(), "log", model_log, False),
]


@pytest.mark.parametrize(
    "name, sig, layout, op, model, native", NATIVE, ids=[f"{c[0]}-{c[3]}" for c in NATIVE]
)
def test_each_route_has_the_models_bits_on_ieee_values(name, sig, layout, op, model, native):
    alg = qn.Algebra(sig, first=0 if sig == PGA_SIG else 1)
    a = layout(alg)
    f = getattr(alg, op)(a)
    # The native pass where the sequence is one of its own; the closed-formula
    # inverse and the two-part log stay NumPy sequences.
    assert (f._native is not None) == native
    x = ieee_rows(np.random.default_rng(len(name) + len(op)), len(a))
    if sig == PGA_SIG and op != "exp":
        x[9:] = drifted_motors(np.random.default_rng(1), len(x) - 9)[:, [0, 4, 5, 6] if len(a) == 4 else slice(None)]
    with np.errstate(all="ignore"):
        got = f(x)
        want = batch(model, sig, x, a.bits)
    assert_same_bits(got, want)
    # The same bits through blocks of rows read where they lie (several blocks, IEEE rows in
    # each) and through lanes gathered from strided rows.
    with np.errstate(all="ignore"):
        assert_same_bits(f(np.tile(x, (6, 1))), np.tile(want, (6, 1)))
        assert_same_bits(f(np.asfortranarray(np.tile(x, (6, 1)))), np.tile(want, (6, 1)))
    # float32 operands are computed as their float64 values, as before.
    with np.errstate(all="ignore"):
        assert_same_bits(f(x.astype(np.float32)), f(x.astype(np.float32).astype(np.float64)))


def test_interpolate_has_the_models_bits_and_broadcasts():
    pga = qn.PGA()
    rng = np.random.default_rng(9)
    m1 = pga.normalize(pga.motor_set)(drifted_motors(rng, 12))
    m2 = pga.normalize(pga.motor_set)(drifted_motors(rng, 12))
    m1[0] = 0.0
    m2[1, 2] = np.nan
    m1[2] = m2[2]  # no motion between them
    t = rng.uniform(0, 1, 12)
    t[3] = np.inf
    with np.errstate(all="ignore"):
        got = pga.interpolate(m1, m2, t)
        want = [model_interpolate(PGA_SIG, list(p), list(q), float(s), pga.motor_set.bits) for p, q, s in zip(m1, m2, t)]
        assert_same_bits(got, want)
        # t on its own axis against the motors' (3, 12) grid; m1 broadcast too.
        ts = np.array([0.0, 0.5, 1.0])[:, None]
        grid = pga.interpolate(m1[None, 3:], m2[3:], ts)
        assert grid.shape == (3, 9, 8)
        assert_same_bits(grid[1], pga.interpolate(m1[3:], m2[3:], 0.5))



def _t_layouts():
    """(name, make) pairs: make(m1, m2, t) gives the call's (m1, m2, t, out), out None or an array
    that may share memory with the operands; the operands' values stay those given."""

    def strided(m1, m2, t):
        wide = np.full(2 * t.size, -7.0)
        wide[::2] = t
        return m1, m2, wide[::2], None

    def columns(m1, m2, t):
        # Each motor's coefficients 8 * 12 bytes apart: the gathered route.
        return np.asfortranarray(m1), np.asfortranarray(m2), t, None

    def into(k):
        def make(m1, m2, t):
            ops = [m1.copy(), m2.copy()]
            return *ops, t, ops[k]
        return make

    def t_in_its_row(m1, m2, t):
        # Each element's t is a coefficient of its own result.
        out = np.zeros(m1.shape)
        out[:, 3] = t
        return m1, m2, out[:, 3], out

    def t_in_other_rows(m1, m2, t):
        # t lies across the first rows of the result: element i's t in row i // 8.
        out = np.zeros(m1.shape)
        out.reshape(-1)[: t.size] = t
        return m1, m2, out.reshape(-1)[: t.size], out

    return [
        ("scalar", lambda m1, m2, t: (m1, m2, float(t[4]), None)),
        ("per-row", lambda m1, m2, t: (m1, m2, t, None)),
        ("strided", strided),
        ("columns", columns),
        ("one-m1", lambda m1, m2, t: (m1[5], m2, t, None)),
        ("column-t", lambda m1, m2, t: (m1[:4], m2[:4], t[:3, None], None)),
        ("out-is-m1", into(0)),
        ("out-is-m2", into(1)),
        ("t-in-its-row", t_in_its_row),
        ("t-in-other-rows", t_in_other_rows),
    ]


@pytest.mark.parametrize("make", [m for _, m in _t_layouts()], ids=[n for n, _ in _t_layouts()])
def test_interpolate_reads_t_where_it_lies(make):
    pga = qn.PGA()
    rng = np.random.default_rng(21)
    m1 = pga.normalize(pga.motor_set)(drifted_motors(rng, 12))
    m2 = pga.normalize(pga.motor_set)(drifted_motors(rng, 12))
    m2[1, 2] = np.nan
    t = rng.uniform(-0.5, 1.5, 12)
    a, b, s, out = make(m1, m2, t)
    # The values as they are before the call (out may hold some of them).
    a0, b0, s0 = (np.array(x, dtype=np.float64) for x in (a, b, s))
    shape = np.broadcast_shapes(a0.shape[:-1], b0.shape[:-1], s0.shape) + (8,)
    with np.errstate(all="ignore"):
        got = pga.interpolate(a, b, s, out=out)
        want = [
            model_interpolate(PGA_SIG, list(p), list(q), float(w), pga.motor_set.bits)
            for p, q, w in zip(
                np.broadcast_to(a0, shape).reshape(-1, 8),
                np.broadcast_to(b0, shape).reshape(-1, 8),
                np.broadcast_to(s0[..., None], shape)[..., 0].reshape(-1),
            )
        ]
    if out is not None:
        assert got is out
    assert_same_bits(got.reshape(-1, 8), want)


def test_interpolate_refuses_bad_operands_before_writing():
    pga = qn.PGA()
    m = pga.motor(axis=[0.0, 0.0, 1.0], angle=1.0) * np.ones((4, 1))
    out = np.full((4, 8), 5.0)
    with pytest.raises(ValueError, match="do not broadcast"):
        pga.interpolate(m, m, np.zeros(3), out=out)
    with pytest.raises(ValueError, match="out= must be"):
        pga.interpolate(m, m, np.zeros(4), out=np.zeros((4, 8), np.float32))
    with pytest.raises(TypeError):
        pga.interpolate(m, m, np.zeros(4, complex), out=out)
    assert (out == 5.0).all()
    # float32 operands are their float64 values.
    assert_same_bits(pga.interpolate(m.astype(np.float32), m, np.float32(0.3)),
                     pga.interpolate(m.astype(np.float32).astype(np.float64), m, float(np.float32(0.3))))


def exp_operands(rng):
    """PGA bivectors: random ones, then a zero, a flat one whose square underflows (its halves
    nonzero), an ideal one, a huge one, and infinities and NaNs."""
    x = rng.normal(size=(10, 6))
    x[1] = 0.0
    x[2] = 1e-160
    x[3, 3:] = 0.0
    x[4] *= 1e200
    x[5, 1] = np.inf
    x[6, 4] = -np.inf
    x[7, 0] = np.nan
    x[8, 5] = -np.nan
    return (x,)


def interpolate_operands(rng):
    """Motor pairs and their t: random ones, then no motion (a flat log), pure translations,
    a zero motor, an infinite t, a huge motor and a NaN."""
    m1, m2 = drifted_motors(rng, 10), drifted_motors(rng, 10)
    t = rng.uniform(0, 1, 10)
    m2[1] = m1[1]
    m1[2, 4:7] = m2[2, 4:7] = 0.0
    m1[3] = 0.0
    t[4] = np.inf
    m2[5] *= 1e200
    m1[6, 2] = np.nan
    return m1, m2, t


def model_rows(kind, operands):
    pga = qn.PGA()
    if kind == "exp":
        return batch(model_exp, PGA_SIG, operands[0], pga.blades(grades=2).bits)
    mb = pga.motor_set.bits
    return [model_interpolate(PGA_SIG, list(p), list(q), float(s), mb) for p, q, s in zip(*operands)]


def native(kind):
    pga = qn.PGA()
    return pga.exp(pga.blades(grades=2)) if kind == "exp" else pga.interpolate


@pytest.mark.parametrize("kind", ["exp", "interpolate"])
@pytest.mark.parametrize("count", [0, 1, 63, 64, 65, 129])
def test_blocks_of_rows_have_the_models_bits_at_their_edges(kind, count):
    # The special rows at each block's first and last rows and the pairs around them, the others
    # random; every count of rows in a last block, none and one included.
    rng = np.random.default_rng(count)
    make = exp_operands if kind == "exp" else interpolate_operands
    special = [op[2:] for op in make(rng)]
    operands = [np.concatenate([op] * (count // 10 + 1))[:count] for op in make(rng)]
    for k, at in enumerate(a for a in (0, 62, 63, 64, 65, 66, 127, 128) if a < count):
        for op, sp in zip(operands, special):
            op[at] = sp[k % len(sp)]
    with np.errstate(all="ignore"):
        got = native(kind)(*operands)
        want = np.array(model_rows(kind, operands)).reshape(count, 8)
    assert got.shape == (count, 8)
    assert_same_bits(got, want)


def flags_raised(call):
    raised = [0]

    def note(kind, flag):
        raised[0] |= flag

    with np.errstate(all="call", call=note):
        call()
    return raised[0]


@pytest.mark.parametrize("kind", ["exp", "interpolate"])
def test_rows_run_together_raise_only_their_own_flags(kind):
    # Each pair of rows run as one block raises the flags of the two rows run alone, and no other:
    # none from the steps a flat row does not take (0/0 where its square underflows), none from
    # a neighbour's. The flags differ between the rows, so a spurious one shows.
    operands = (exp_operands if kind == "exp" else interpolate_operands)(np.random.default_rng(5))
    f = native(kind)
    alone = [flags_raised(lambda: f(*(op[i : i + 1] for op in operands))) for i in range(10)]
    assert len(set(alone)) >= 3, alone
    for i in range(10):
        for j in range(10):
            pair = [np.stack([op[i], op[j]]) for op in operands]
            assert flags_raised(lambda: f(*pair)) == alone[i] | alone[j], (i, j)
    every = flags_raised(lambda: f(*(np.concatenate([op] * 7) for op in operands)))
    assert every == np.bitwise_or.reduce(alone)


ROUTE_CHILD = """
import json
import numpy as np
import qor_numpy as qn

data = np.load({path!r})
pga = qn.PGA()
exp = pga.exp(pga.blades(grades=2))


def run(call):
    raised = [0]

    def note(kind, flag):
        raised[0] |= flag

    with np.errstate(all="call", call=note):
        out = call()
    return [out.tobytes().hex(), raised[0]]


found = {{}}
for n in (1, 2, 3, 4, 5, 6, 7, 8, 63, 64, 65, 129):
    found[f"exp {{n}}"] = run(lambda: exp(data["x"][:n]))
    found[f"interpolate {{n}}"] = run(lambda: pga.interpolate(data["m1"][:n], data["m2"][:n], data["t"][:n]))
print(json.dumps(found))
"""


def test_block_steps_have_the_same_bits_and_flags_on_every_route(run_json, tmp_path):
    # The blocks' element-wise steps run two rows at a time on the scalar route and four on the
    # AVX2 one (where the machine runs it): the special rows, every tenth, fall at each place of
    # the pairs and fours, among rows that take the other branches.
    rng = np.random.default_rng(8)
    (x,) = exp_operands(rng)
    m1, m2, t = interpolate_operands(rng)
    path = tmp_path / "operands.npz"
    np.savez(path, x=np.tile(x, (13, 1)), m1=np.tile(m1, (13, 1)), m2=np.tile(m2, (13, 1)), t=np.tile(t, 13))
    code = ROUTE_CHILD.format(path=str(path))
    scalar = run_json(code, QOR_KERNEL_ROUTE="scalar")[0]
    widest = run_json(code, QOR_KERNEL_ROUTE=None)[0]
    assert scalar.keys() == widest.keys()
    for key in scalar:
        assert scalar[key] == widest[key], key
    # The same bits as this process's, whose route the tests above check against the model.
    with np.errstate(all="ignore"):
        here = native("exp")(np.tile(x, (13, 1))[:129])
    assert scalar["exp 129"][0] == here.tobytes().hex()


def test_native_routes_broadcast_take_out_and_work_in_place():
    pga = qn.PGA()
    ev = pga.motor_set
    m = drifted_motors(np.random.default_rng(6), 30).reshape(5, 6, 8)
    for f in (pga.normalize(ev), pga.inverse(ev), pga.sqrt(ev), pga.log(ev)):
        want = np.array([[f(r) for r in row] for row in m])
        assert_same_bits(f(m), want)
        out = np.full(f(m).shape, 7.0)
        assert f(m, out=out) is out
        assert_same_bits(out, want)
        # Strided operands and an output that is the operand, element for element.
        assert_same_bits(f(m[:, ::2]), want[:, ::2])
        if f.output == ev:
            y = m.copy()
            assert f(y, out=y) is y
            assert_same_bits(y, want)
        with pytest.raises(ValueError):
            f(m, out=np.zeros((5, 6, 9)))


def test_native_routes_report_floating_point_flags_as_numpy_does():
    pga = qn.PGA()
    zero = np.zeros((3, 8))
    unit = np.zeros((3, 8))
    unit[:, 0] = 1.0
    for f in (pga.normalize(pga.motor_set), pga.inverse(pga.motor_set)):
        with np.errstate(all="raise"), pytest.raises(FloatingPointError):
            f(zero)
        with np.errstate(all="raise"):
            f(unit)  # nothing to report: no error
        with np.errstate(divide="warn", invalid="warn"), pytest.warns(RuntimeWarning):
            f(zero)
    with np.errstate(all="raise"), pytest.raises(FloatingPointError):
        pga.log(pga.motor_set)(np.full((2, 8), np.inf))


FLAGS_CHILD = """
import json
import numpy as np
import qor_numpy as qn

pga = qn.PGA()
m = np.zeros((200000, 8))
m[:, 0] = 1.0
m[-3] = 0.0  # one null motor, at the far end of the batch: a worker's piece
caught = []
for f in (pga.normalize(pga.motor_set), pga.inverse(pga.motor_set)):
    try:
        with np.errstate(all="raise"):
            f(m)
    except FloatingPointError as e:
        caught.append(str(e))
print(json.dumps(caught))
"""


def test_flags_raised_on_worker_threads_reach_the_caller(run_json):
    for threads in ("1", "4"):
        caught = run_json(FLAGS_CHILD, QOR_NUM_THREADS=threads)[0]
        assert len(caught) == 2, (threads, caught)


# --- the callables -----------------------------------------------------------


def test_callables_are_cached_broadcast_take_out_and_refuse_before_writing():
    alg = qn.Algebra([1, 1, 1])
    even = alg.even()
    assert alg.inverse(even) is alg.inverse(alg.even())
    assert alg.exp(alg.blades(grades=2)) is qn.Algebra([1, 1, 1]).exp(alg.blades(grades=2))
    inv = alg.inverse(even)
    assert inv.signature == "(4)->(4)" and inv.output == even
    x = np.random.default_rng(1).normal(size=(3, 5, 4))
    assert_same_bits(inv(x), np.array([[inv(r) for r in row] for row in x]))
    out = np.full((3, 5, 4), 7.0)
    assert inv(x, out=out) is out
    assert_same_bits(out, inv(x))
    for bad in (np.zeros((3, 5, 3)), np.zeros((3, 4))):
        with pytest.raises(ValueError):
            inv(bad, out=out)
    with pytest.raises(ValueError):
        inv(x, out=np.zeros((3, 5, 5)))
    assert (out == inv(x)).all()
    with pytest.raises(ValueError, match="bivectors"):
        alg.exp(even)
    with pytest.raises(ValueError, match="not even"):
        alg.sqrt(alg.vectors())
    with pytest.raises(ValueError, match="another algebra"):
        alg.norm(qn.PGA().motor_set)
    with pytest.raises(ValueError, match="five generators"):
        qn.Algebra([1] * 6).inverse(qn.Algebra([1] * 6).even())
    with pytest.raises(ValueError, match="five generators"):
        qn.Algebra([1] * 6).exp(qn.Algebra([1] * 6).blades(grades=2))
    with pytest.raises(ValueError, match="five generators"):
        qn.Algebra([1] * 6).log(qn.Algebra([1] * 6).even())
    with pytest.raises(ValueError, match="log"):
        alg.log(alg.vectors())


# --- into= -----------------------------------------------------------------

# (name, algebra, the callable's factory given into=, operand rows, a set that
# drops some of its output's blades and adds others)
INTO_CASES = [
    ("norm_squared", lambda: qn.PGA(), lambda g, into: g.norm_squared(g.motor_set, into), "motors"),
    ("norm", lambda: qn.PGA(), lambda g, into: g.norm(g.motor_set, into), "motors"),
    ("normalize", lambda: qn.PGA(), lambda g, into: g.normalize(g.motor_set, into), "motors"),
    ("inverse", lambda: qn.CGA(), lambda g, into: g.inverse(g.all(), into), "random"),
    ("sqrt", lambda: qn.PGA(), lambda g, into: g.sqrt(g.motor_set, into), "motors"),
    ("exp", lambda: qn.CGA(), lambda g, into: g.exp(g.pair_set, into), "random"),
    ("log", lambda: qn.PGA(), lambda g, into: g.log(g.motor_set, into), "motors"),
    ("transform", lambda: qn.CGA(), lambda g, into: g.transform(g.vector_set, g.pair_set, into), "random2"),
]


@pytest.mark.parametrize("name, model, make, kind", INTO_CASES, ids=[c[0] for c in INTO_CASES])
def test_into_projects_or_zero_extends_the_exact_result(name, model, make, kind):
    alg = model()
    exact = make(alg, None)
    rng = np.random.default_rng(len(name))
    if kind == "motors":
        x = [drifted_motors(rng, 12) if name != "log" else alg.normalize(alg.motor_set)(drifted_motors(rng, 12))]
    else:
        x = [rng.normal(size=(12, len(s))) for s in exact.inputs]
    with np.errstate(all="ignore"):
        want = exact(*x)
    # Half the exact set, in reverse order, and blades it never reaches.
    kept = exact.output.bits[::2][::-1]
    extra = [b for b in alg.all().bits if b not in exact.output.bits][:3]
    into = qn.BladeSet(alg, list(kept) + extra) if extra else qn.BladeSet(alg, list(kept))
    fn = make(alg, into)
    assert fn is make(alg, into) and fn.output == into and fn.__name__ == exact.__name__
    assert make(alg, exact.output) is exact  # the exact set is the default's own callable
    assert fn.signature == exact.signature.split("->")[0] + f"->({len(into)})"
    with np.errstate(all="ignore"):
        got = fn(*x)
        out = np.full(got.shape, 5.0)
        assert fn(*x, out=out) is out
    positions = [exact.output.position(b) for b in kept]
    assert_same_bits(got[..., : len(kept)], want[..., positions])
    assert_same_bits(got[..., len(kept):], np.zeros((12, len(extra))))
    assert_same_bits(out, got)
    # A bad set is refused when the callable is made, before any call.
    other = qn.Algebra([1, 1]).scalar()
    for bad, match in ((other, "another algebra"), (qn.BladeSet(alg, []), "nonempty"), (into.bits, "BladeSet")):
        with pytest.raises(ValueError, match=match):
            make(alg, bad)
    with pytest.raises(ValueError, match="out= must be"):
        fn(*x, out=np.zeros(got.shape[:-1] + (len(into) + 1,)))


# --- the versor action ------------------------------------------------------


def model_transform(sig, v, vb, x, xb, ob):
    """((V X̂) ~V) / <V ~V>_0 for an odd V, ((V X) ~V) / <V ~V>_0 for an even one."""
    odd = vb[0].bit_count() % 2
    y = invol(x, xb) if odd else x
    s = ref.compact_sandwich(v, vb, y, xb, ob, sig)
    n = model_norm_squared(sig, v, vb)
    return [div(c, n) for c in s]


@pytest.mark.parametrize("v_set, x_set", [("vector_set", "vector_set"), ("vector_set", "pair_set"),
                                          ("vector_set", "circle_set"), ("motor_set", "plane_set"),
                                          ("motor_set", "vector_set"), ("odd", "all")])
def test_transform_has_the_models_bits_and_reflects_with_the_involution(v_set, x_set):
    cga = qn.CGA()
    vs, xs = getattr(cga, v_set), getattr(cga, x_set)
    vs, xs = (s() if callable(s) else s for s in (vs, xs))
    fn = cga.transform(vs, xs)
    rng = np.random.default_rng(len(v_set) + len(x_set))
    v, x = rng.normal(size=(20, len(vs))), rng.normal(size=(20, len(xs)))
    v[0] = 0.0  # no inverse: IEEE results
    with np.errstate(all="ignore"):
        got = fn(v, x)
        want = [model_transform(list(cga.signature), list(a), vs.bits, list(b), xs.bits, fn.output.bits)
                for a, b in zip(v, x)]
    assert_same_bits(got, np.array(want))
    assert not np.isfinite(got[0]).any()


def test_odd_versors_reflect_points_spheres_and_planes_with_their_orientation():
    cga = qn.CGA()
    vec = cga.vector_set
    reflect = cga.transform(vec, vec, into=vec)
    mirror = np.array([2.0, 0.0, 0.0, 2.0, 2.0])  # the plane x = 1, not unit: V⁻¹ takes the scale
    x = np.array([[3.0, 1.0, 2.0], [0.0, -1.0, 4.0]])
    # A point's image is the image point, weight +1 (V X V alone gives its negative).
    assert np.allclose(reflect(mirror, cga.up(x)), cga.up([[-1.0, 1.0, 2.0], [2.0, -1.0, 4.0]]), rtol=0, atol=1e-14)
    assert np.allclose(cga.sandwich(vec, vec, vec)(mirror, cga.up(x)) / 4.0,
                       -cga.up([[-1.0, 1.0, 2.0], [2.0, -1.0, 4.0]]), rtol=0, atol=1e-14)
    # A dual sphere goes to the mirrored dual sphere, of the same sign (a real one stays real, outward).
    assert np.allclose(reflect(mirror, cga.sphere([3.0, 0.0, 0.0], 0.5)), cga.sphere([-1.0, 0.0, 0.0], 0.5),
                       rtol=0, atol=1e-14)
    # A plane n + d e_inf to its mirror image, the normal reflected.
    plane = np.array([0.6, 0.8, 0.0, 2.0, 2.0])
    assert np.allclose(reflect(mirror, plane), [-0.6, 0.8, 0.0, 0.8, 0.8], rtol=0, atol=1e-14)  # -0.6 x + 0.8 y = 0.8
    # Inversion in the unit sphere: the point 2 e1 to 0.5 e1, weight +1 / 4 (an inversion scales).
    unit = cga.sphere([0.0, 0.0, 0.0], 1.0)
    y = reflect(unit, cga.up([2.0, 0.0, 0.0]))
    assert cga.down(y).tolist() == [0.5, 0.0, 0.0] and y[4] - y[3] > 0
    # The point helper: the same points as reflect, bit for bit, and as the motor path for motors.
    assert_same_bits(cga.apply(unit, x), cga.reflect(unit, x))
    assert np.allclose(cga.apply(mirror, x), [[-1.0, 1.0, 2.0], [2.0, -1.0, 4.0]], rtol=0, atol=1e-14)
    # Twice reflected: the motor of the two mirrors, applied to objects (pairs keep their orientation).
    pair = cga.point_pair([0.0, 0.0, 0.0], [1.0, 0.0, 0.0])
    other = np.array([0.0, 1.0, 0.0, 0.0, 0.0])  # the plane y = 0
    motor = cga.geometric(vec, vec, into=cga.motor_set)(other, mirror)
    twice = cga.transform(vec, cga.pair_set, into=cga.pair_set)
    assert np.allclose(twice(other, twice(mirror, pair)),
                       cga.transform(cga.motor_set, cga.pair_set, into=cga.pair_set)(motor, pair), rtol=0, atol=1e-13)
    with pytest.raises(ValueError, match="mixes even and odd"):
        cga.transform(cga.all(), vec)
    with pytest.raises(ValueError, match="another algebra"):
        cga.transform(vec, qn.PGA().point_set)


def test_null_values_give_ieee_results_under_errstate():
    pga = qn.PGA()
    zero = np.zeros((2, 8))
    with np.errstate(divide="ignore", invalid="ignore"):
        assert np.isnan(pga.normalize(pga.motor_set)(zero)).all()
        assert not np.isfinite(pga.inverse(pga.motor_set)(zero)).any()
    with np.errstate(all="raise"), pytest.raises(FloatingPointError):
        qn.Algebra([1, 1, 1]).inverse(qn.Algebra([1, 1, 1]).vectors())(np.zeros(3))


# --- kingdon ---------------------------------------------------------------


def coefficients(mv, keys):
    have = dict(zip(mv.keys(), mv.values()))
    return [float(have.get(b, 0.0)) for b in keys]


def test_against_kingdon_on_motors():
    kingdon = pytest.importorskip("kingdon")
    pga = qn.PGA()
    k = kingdon.Algebra(3, 0, 1)
    keys = pga.motor_set.bits
    rng = np.random.default_rng(2)
    m = drifted_motors(rng, 10)
    for row, n, inv, root in zip(
        m,
        pga.normalize(pga.motor_set)(m),
        pga.inverse(pga.motor_set)(m),
        pga.sqrt(pga.motor_set)(pga.normalize(pga.motor_set)(m)),
    ):
        km = k.multivector(values=list(row), keys=keys)
        kn = km.normalized()
        np.testing.assert_allclose(coefficients(kn, keys), n, atol=1e-12)
        ki = km.inv()
        np.testing.assert_allclose(coefficients(ki, keys), inv, atol=1e-10)
        # kingdon's sqrt takes Study numbers; a motor's root is (1 + M) normalised.
        kr = (1 + kn).normalized()
        np.testing.assert_allclose(coefficients(kr, keys), root, atol=1e-10)
    # exp of simple bivectors (kingdon's exp takes those), and of a screw as
    # the product of its commuting parts' exps.
    biv = pga.blades(grades=2)
    simple = rng.normal(size=(6, 6)) * np.array([[1, 1, 1, 0, 0, 0], [0, 0, 0, 1, 1, 1]] * 3)
    for row in simple:
        ke = k.multivector(values=list(row), keys=biv.bits).exp()
        np.testing.assert_allclose(coefficients(ke, keys), pga.exp(biv)(row), atol=1e-12)
    for angle, shift in rng.normal(size=(4, 2)):
        rotation = k.multivector(values=[angle], keys=(pga.bits("e12"),))
        slide = k.multivector(values=[shift], keys=(pga.bits("e03"),))
        screw = biv.array({"e12": angle, "e03": shift})
        np.testing.assert_allclose(
            coefficients(rotation.exp() * slide.exp(), keys), pga.exp(biv)(screw), atol=1e-12
        )


THREADS_CHILD = """
import hashlib, json
import numpy as np
import qor_numpy as qn

rng = np.random.default_rng(4)
pga, cga, cl3 = qn.PGA(), qn.CGA(), qn.Algebra([1, 1, 1])
ev, biv = pga.motor_set, pga.blades(grades=2)
m = rng.normal(size=(20000, 8))
q = rng.normal(size=(20000, 4))
odd = m.copy()
odd[::7, 0] = np.nan
odd[::11, 5] = -np.nan
odd[::13] = 0.0
b = rng.normal(size=(20000, 6))
cb = rng.normal(size=(20000, 10)) * 0.3
with np.errstate(all="ignore"):
    e = pga.exp(biv)(b)
    results = {
        "normalize": pga.normalize(ev)(m),
        "inverse": pga.inverse(ev)(m),
        "sqrt": pga.sqrt(ev)(e),
        "exp": e,
        "log": pga.log(ev)(e),
        "interpolate": pga.interpolate(e, e[::-1], 0.25),
        "cga": cga.log(cga.even())(cga.exp(cga.blades(grades=2))(cb)),
        "cl3": cl3.sqrt(cl3.even())(cl3.normalize(cl3.even())(q)),
        "cl3 log": cl3.log(cl3.even())(q),
        "nan": pga.normalize(ev)(odd) + pga.inverse(ev)(odd),
        "inverse5": cga.inverse(cga.even())(rng.normal(size=(5000, 16))),
    }
print(json.dumps({k: hashlib.sha256(v.tobytes()).hexdigest() for k, v in results.items()}))
"""


def test_bits_do_not_depend_on_the_thread_count(run_json):
    digests = {threads: run_json(THREADS_CHILD, QOR_NUM_THREADS=threads)[0] for threads in ("1", "4")}
    assert digests["1"] == digests["4"]
