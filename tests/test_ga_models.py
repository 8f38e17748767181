"""3D PGA planes and lines: join, meet, projections, distances and angles, bit
for bit against a pure-Python model of each one's sequence of products and
IEEE operations, and against known geometry."""

import math
import struct

import pytest

np = pytest.importorskip("numpy")
qn = pytest.importorskip("qor_numpy")

import reference as ref  # noqa: E402
from support import assert_same_bits, libm  # noqa: E402

PGA = qn.PGA()
SIG = list(PGA.signature)
POINTS, PLANES, LINES = PGA.point_set.bits, PGA.plane_set.bits, PGA.line_set.bits
PSEUDO = PGA.blades(["e0123"]).bits

# The models' transcendental steps: the C library's functions, as the methods call them.
sin, cos, sinh, cosh, _c_log = (libm(n) for n in ("sin", "cos", "sinh", "cosh", "log"))
atan2 = libm("atan2", 2)
# The NaN of an invalid operation on x86-64 (0.0 / 0.0 at run time): the sign bit set.
INVALID_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8_0000_0000_0000))[0]


def log(x):
    """The C library's log, but below zero the invalid operation's NaN: C libraries differ in
    which NaN they return there, so the module makes that one itself."""
    return INVALID_NAN if x < 0.0 else _c_log(x)


def product(op, a, a_bits, b, b_bits, out_bits):
    return ref.compact_product(op, a, a_bits, b, b_bits, out_bits, SIG)


def point(x):
    return [1.0, 0.0 - x[0], x[1], 0.0 - x[2]]


def div(a, b):
    # IEEE division: a zero divisor gives inf or NaN, as NumPy's does.
    return float(np.float64(a) / np.float64(b))


def to_point(p):
    w = p[0]
    return [div(0.0 - p[1], w), div(p[2], w), div(0.0 - p[3], w)]


def norm3(a, b, c):
    return math.sqrt(a * a + b * b + c * c)


def join(p, q):
    return product("regressive", p, POINTS, q, POINTS, LINES)


MODELS = {
    "plane": lambda n, d: [0.0 - d, n[0], n[1], n[2]],
    "join": join,
    "line": lambda p, q: join(point(p), point(q)),
    "meet": lambda a, b: product("outer", a, PLANES, b, PLANES, LINES),
    "project-plane": lambda x, p: to_point(
        product("outer", product("left_contraction", p, PLANES, point(x), POINTS, LINES), LINES, p, PLANES, POINTS)
    ),
    "project-line": lambda x, g: to_point(
        product("outer", product("left_contraction", g, LINES, point(x), POINTS, PLANES), PLANES, g, LINES, POINTS)
    ),
    "distance-points": lambda x, y: norm3(*join(point(x), point(y))[3:]),
    "distance-plane": lambda x, p: div(product("outer", p, PLANES, point(x), POINTS, PSEUDO)[0], norm3(*p[1:])),
    "angle": lambda a, b: atan2(
        norm3(*product("outer", a, PLANES, b, PLANES, LINES)[3:]),
        product("scalar", a, PLANES, b, PLANES, [0])[0],
    ),
    "line_angle": lambda a, b: atan2(
        norm3(*product("commutator", a, LINES, b, LINES, LINES)[3:]),
        0.0 - product("scalar", a, LINES, b, LINES, [0])[0],
    ),
}

CALLS = {
    "plane": (PGA.plane, [3, 0]),
    "join": (PGA.join, [4, 4]),
    "line": (PGA.line, [3, 3]),
    "meet": (PGA.meet, [4, 4]),
    "project-plane": (PGA.project, [3, 4]),
    "project-line": (lambda x, g: PGA.project(x, line=g), [3, 6]),
    "distance-points": (PGA.distance, [3, 3]),
    "distance-plane": (lambda x, p: PGA.distance(x, plane=p), [3, 4]),
    "angle": (PGA.angle, [4, 4]),
    "line_angle": (PGA.line_angle, [6, 6]),
}


def operand(rng, size, n):
    shape = (n, size) if size else (n,)
    x = rng.uniform(-4, 4, shape)
    # Exact zeros of either sign, where the order of the IEEE operations shows.
    x[rng.random(shape) < 0.15] = 0.0
    x[rng.random(shape) < 0.1] = -0.0
    return x


@pytest.mark.parametrize("name", sorted(CALLS))
def test_each_operation_is_its_sequence_of_products_bit_for_bit(name):
    call, sizes = CALLS[name]
    rng = np.random.default_rng(len(name))
    args = [operand(rng, s, 60) for s in sizes]
    with np.errstate(all="ignore"):
        got = call(*args)
    with np.errstate(all="ignore"):
        want = [MODELS[name](*(a[i].tolist() for a in args)) for i in range(60)]
    assert_same_bits(got, np.array(want, dtype=np.float64))
    # One row broadcast over a batch is that row's result each time.
    with np.errstate(all="ignore"):
        assert_same_bits(call(args[0], *(a[7] for a in args[1:])), np.array(
            [MODELS[name](args[0][i].tolist(), *(a[7].tolist() for a in args[1:])) for i in range(60)]
        ))


def test_known_geometry():
    pga = PGA
    assert pga.distance([0.0, 0.0, 0.0], [3.0, 4.0, 0.0]).tolist() == 5.0
    assert pga.distance([[1.0, 2.0, 3.0]], [[1.0, 2.0, -9.0]]).tolist() == [12.0]
    z2 = pga.plane([0.0, 0.0, 2.0], 4.0)  # 2 z = 4: z = 2, normal up
    assert pga.plane_set.names == ("e0", "e1", "e2", "e3")
    assert z2.tolist() == [-4.0, 0.0, 0.0, 2.0]
    assert pga.distance([[1.0, 2.0, 5.0], [0.0, 0.0, -1.0]], plane=z2).tolist() == [3.0, -3.0]
    assert pga.project([1.0, 2.0, 5.0], z2).tolist() == [1.0, 2.0, 2.0]
    # Planes x = 1 and y = 2 meet in the vertical line through (1, 2, 0).
    x1, y2 = pga.plane([1.0, 0.0, 0.0], 1.0), pga.plane([0.0, 1.0, 0.0], 2.0)
    vertical = pga.meet(x1, y2)
    assert pga.project([0.0, 0.0, 7.0], line=vertical).tolist() == [1.0, 2.0, 7.0]
    assert np.allclose(pga.project([5.0, -3.0, 1.0], line=pga.line([0.0, 0.0, 0.0], [1.0, 1.0, 0.0])), [1, 1, 0])
    assert pga.angle(x1, y2).tolist() == math.pi / 2
    assert pga.angle(x1, x1).tolist() == 0.0
    assert pga.angle(x1, pga.plane([-1.0, 0.0, 0.0], 0.0)).tolist() == math.pi
    assert np.isclose(pga.angle(x1, pga.plane([1.0, 1.0, 0.0], 0.0)), math.pi / 4)
    along_x = pga.line([0.0, 0.0, 0.0], [2.0, 0.0, 0.0])
    assert pga.line_angle(along_x, pga.line([0.0, 5.0, 1.0], [0.0, 6.0, 1.0])).tolist() == math.pi / 2
    assert pga.line_angle(along_x, pga.line([3.0, 3.0, 3.0], [1.0, 3.0, 3.0])).tolist() == math.pi
    assert np.isclose(pga.line_angle(along_x, pga.line([0.0, 0.0, 0.0], [1.0, 0.0, 1.0])), math.pi / 4)
    # The join's (e12, e13, e23) part is (dz, -dy, dx) of d = q - p; it lies in
    # every plane through both points, and both points lie on the meet.
    g = pga.line([1.0, 2.0, 3.0], [2.0, 4.0, 6.0])
    assert g[3:].tolist() == [3.0, -2.0, 1.0]
    assert pga.line_set.names == ("e01", "e02", "e03", "e12", "e13", "e23")
    for x in ([1.0, 2.0, 3.0], [2.0, 4.0, 6.0]):
        assert np.allclose(pga.project(x, line=g), x)


def test_misuse_is_refused_before_computing():
    with pytest.raises(ValueError, match="project: give a plane, or a line="):
        PGA.project([0.0, 0.0, 0.0])
    with pytest.raises(ValueError, match="distance: give another point, or a plane="):
        PGA.distance([0.0, 0.0, 0.0], [1.0, 0.0, 0.0], plane=[0.0, 1.0, 0.0, 0.0])
    with pytest.raises(ValueError, match=r"angle: expected an array of shape \(\.\.\., 4\)"):
        PGA.angle(np.zeros(6), np.zeros(4))
    with pytest.raises(TypeError):
        PGA.plane([1j, 0, 0], 0.0)
    with pytest.raises(ValueError, match=r"plane: expected an array of shape \(\.\.\., 3\)"):
        PGA.plane([1.0, 0.0], 0.0)
    # A degenerate plane gives IEEE results, not an exception.
    with np.errstate(all="ignore"):
        assert np.isnan(PGA.distance([1.0, 0.0, 0.0], plane=[0.0, 0.0, 0.0, 0.0]))


# --- PGA(2) -------------------------------------------------------------------

PGA2 = qn.PGA(2)
SIG2 = list(PGA2.signature)
P2, L2, M2 = PGA2.point_set.bits, PGA2.line_set.bits, PGA2.motor_set.bits


def product2(op, a, a_bits, b, b_bits, out_bits):
    return ref.compact_product(op, a, a_bits, b, b_bits, out_bits, SIG2)


def point2(x):
    return [1.0, 0.0 - x[0], x[1]]


def to_point2(p):
    return [div(0.0 - p[1], p[0]), div(p[2], p[0])]


def rotor2(t):
    half = t / 2.0
    return [cos(half), 0.0, 0.0, 0.0 - sin(half)]


def translator2(t):
    return [1.0, 0.0 - t[0] / 2.0, 0.0 - t[1] / 2.0, 0.0]


def apply2(m, x):
    return to_point2(ref.compact_sandwich(m, M2, point2(x), P2, P2, SIG2))


MODELS2 = {
    "points": point2,
    "directions": lambda x: [0.0] + point2(x)[1:],
    "to_points": to_point2,
    "line": lambda n, d: [0.0 - d, n[0], n[1]],
    "rotor": rotor2,
    "translator": translator2,
    "motor": lambda t, x: product2("geometric", translator2(x), M2, rotor2(t), M2, M2),
    "compose": lambda a, b: product2("geometric", a, M2, b, M2, M2),
    "apply": apply2,
    "join": lambda p, q: product2("regressive", p, P2, q, P2, L2),
    "meet": lambda a, b: product2("outer", a, L2, b, L2, P2),
    "distance-points": lambda x, y: (lambda g: math.sqrt(g[1] * g[1] + g[2] * g[2]))(
        product2("regressive", point2(x), P2, point2(y), P2, L2)
    ),
    "distance-line": lambda x, g: div(
        product2("outer", g, L2, point2(x), P2, [0b111])[0], math.sqrt(g[1] * g[1] + g[2] * g[2])
    ),
    "angle": lambda a, b: atan2(abs(product2("outer", a, L2, b, L2, P2)[0]), product2("scalar", a, L2, b, L2, [0])[0]),
}

CALLS2 = {
    "points": (PGA2.points, [2]),
    "directions": (PGA2.directions, [2]),
    "to_points": (PGA2.to_points, [3]),
    "line": (PGA2.line, [2, 0]),
    "rotor": (PGA2.rotor, [0]),
    "translator": (PGA2.translator, [2]),
    "motor": (PGA2.motor, [0, 2]),
    "compose": (PGA2.compose, [4, 4]),
    "apply": (PGA2.apply, [4, 2]),
    "join": (PGA2.join, [3, 3]),
    "meet": (PGA2.meet, [3, 3]),
    "distance-points": (PGA2.distance, [2, 2]),
    "distance-line": (lambda x, g: PGA2.distance(x, line=g), [2, 3]),
    "angle": (PGA2.angle, [3, 3]),
}


@pytest.mark.parametrize("name", sorted(CALLS2))
def test_each_pga2_operation_is_its_sequence_bit_for_bit(name):
    call, sizes = CALLS2[name]
    rng = np.random.default_rng(len(name) + 7)
    args = [operand(rng, s, 60) for s in sizes]
    with np.errstate(all="ignore"):
        got = call(*args)
        want = [MODELS2[name](*(a[i].tolist() for a in args)) for i in range(60)]
    assert_same_bits(got, np.array(want, dtype=np.float64))


def test_pga2_known_geometry():
    pga = PGA2
    assert (repr(pga), repr(qn.PGA()), repr(qn.PGA(3))) == ("PGA(2)", "PGA()", "PGA()")
    assert qn.PGA(3) == qn.PGA() and type(qn.PGA(3)) is qn.PGA
    assert pga.signature == (0, 1, 1) and pga.point_set.names == ("e12", "e02", "e01")
    assert pga.line_set.names == ("e0", "e1", "e2") and pga.motor_set.names == ("1", "e01", "e02", "e12")
    # A quarter turn counter-clockwise, then up by (1, 2).
    m = pga.motor(math.pi / 2, [1.0, 2.0])
    assert np.allclose(pga.apply(m, [[1.0, 0.0], [0.0, 1.0]]), [[1.0, 3.0], [0.0, 2.0]], rtol=0, atol=1e-15)
    assert_same_bits(pga.compose(pga.translator([1.0, 2.0]), pga.rotor(math.pi / 2)), m)
    assert pga.apply(pga.translator([0.5, -4.0]), [3.0, 3.0]).tolist() == [3.5, -1.0]
    # join of (0, 0) and d: the normal (-dy, dx); the line y = 1 is 2 y = 2.
    assert pga.join(pga.points([0.0, 0.0]), pga.points([0.0, 3.0])).tolist() == [0.0, -3.0, 0.0]
    assert pga.distance([0.0, 0.0], [3.0, 4.0]).tolist() == 5.0
    y1 = pga.line([0.0, 2.0], 2.0)
    assert pga.distance([[2.0, 3.0], [7.0, 0.0]], line=y1).tolist() == [2.0, -1.0]
    x1 = pga.line([1.0, 0.0], 1.0)
    assert pga.to_points(pga.meet(x1, y1)).tolist() == [1.0, 1.0]
    assert pga.meet(x1, pga.line([2.0, 0.0], 5.0))[0] == 0.0  # parallel: an ideal point
    assert pga.angle(x1, y1).tolist() == math.pi / 2
    assert pga.angle(x1, pga.line([-1.0, 0.0], 0.0)).tolist() == math.pi
    assert np.isclose(pga.angle(x1, pga.line([1.0, 1.0], 0.0)), math.pi / 4)
    with pytest.raises(ValueError, match="PGA: the dimension is 2 or 3, got 4"):
        qn.PGA(4)
    with pytest.raises(ValueError, match=r"apply: expected an array of shape \(\.\.\., 2\)"):
        pga.apply(m, [1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match="distance: give another point, or a line="):
        pga.distance([0.0, 0.0])
    with pytest.raises(TypeError):
        pga.points(["a", "b"])


# --- CGA motors, distances and objects -------------------------------------

CGA = qn.CGA()
SIG5 = list(CGA.signature)
V5, EV5 = CGA.vector_set.bits, CGA.motor_set.bits
G2, G3, G4 = CGA.pair_set.bits, CGA.circle_set.bits, CGA.plane_set.bits
INFINITY = [0.0, 0.0, 0.0, 1.0, 1.0]


def product5(op, a, a_bits, b, b_bits, out_bits):
    return ref.compact_product(op, a, a_bits, b, b_bits, out_bits, SIG5)


def up(x):
    h = (x[0] * x[0] + x[1] * x[1] + x[2] * x[2]) / 2.0
    return [x[0], x[1], x[2], h - 0.5, h + 0.5]


def down(v):
    w = v[4] - v[3]
    return [div(v[0], w), div(v[1], w), div(v[2], w)]


def on_motors(coefficients):
    out = [0.0] * len(EV5)
    for name, value in coefficients.items():
        out[CGA.motor_set.position(name)] = value
    return out


def translator5(t):
    h = [0.0 - t[k] / 2.0 for k in range(3)]
    return on_motors({"1": 1.0, "e14": h[0], "e15": h[0], "e24": h[1], "e25": h[1], "e34": h[2], "e35": h[2]})


def rotor5(q):
    return on_motors({"1": q[0], "e23": 0.0 - q[1], "e13": q[2], "e12": 0.0 - q[3]})


def dilator5(s):
    h = log(s) / 2.0
    return on_motors({"1": cosh(h), "e45": 0.0 - sinh(h)})


def wedge(*points, infinity=False):
    vs = [up(p) for p in points] + ([INFINITY] if infinity else [])
    acc, bits = vs[0], V5
    for v, into in zip(vs[1:], (G2, G3, G4)):
        acc, bits = product5("outer", acc, bits, v, V5, into), into
    return acc


MODELS5 = {
    "translator": translator5,
    "rotor": rotor5,
    "dilator": dilator5,
    "motor": lambda q, t: product5("geometric", translator5(t), EV5, rotor5(q), EV5, EV5),
    "compose": lambda a, b: product5("geometric", a, EV5, b, EV5, EV5),
    "apply": lambda m, x: down(ref.compact_sandwich(m, EV5, up(x), V5, V5, SIG5)),
    # An odd versor (a sphere or plane): down divides out the involution's sign and V⁻¹'s scale.
    "apply-odd": lambda s, x: down(ref.compact_sandwich(s, V5, up(x), V5, V5, SIG5)),
    "distance": lambda a, b: float(
        np.sqrt(np.maximum(np.float64(-2.0 * product5("scalar", up(a), V5, up(b), V5, [0])[0]), 0.0))
    ),
    "point_pair": lambda a, b: wedge(a, b),
    "circle": lambda a, b, c: wedge(a, b, c),
    "line": lambda a, b: wedge(a, b, infinity=True),
    "plane": lambda a, b, c: wedge(a, b, c, infinity=True),
}

CALLS5 = {
    "translator": (CGA.translator, [3]),
    "rotor": (CGA.rotor, [4]),
    "dilator": (CGA.dilator, [0]),
    "motor": (CGA.motor, [4, 3]),
    "compose": (CGA.compose, [16, 16]),
    "apply": (CGA.apply, [16, 3]),
    "apply-odd": (CGA.apply, [5, 3]),
    "distance": (CGA.distance, [3, 3]),
    "point_pair": (CGA.point_pair, [3, 3]),
    "circle": (CGA.circle, [3, 3, 3]),
    "line": (CGA.line, [3, 3]),
    "plane": (CGA.plane, [3, 3, 3]),
}


@pytest.mark.parametrize("name", sorted(CALLS5))
def test_each_cga_operation_is_its_sequence_bit_for_bit(name):
    call, sizes = CALLS5[name]
    rng = np.random.default_rng(len(name) + 11)
    args = [operand(rng, s, 40) for s in sizes]
    if name == "dilator":
        args[0] = np.abs(args[0])
    with np.errstate(all="ignore"):
        got = call(*args)
        want = [MODELS5[name](*(a[i].tolist() for a in args)) for i in range(40)]
    assert_same_bits(got, np.array(want, dtype=np.float64))


# Coordinates whose IEEE steps show: signed zeros, NaNs of either sign, infinities, squares that
# overflow or underflow.
SPECIALS = [0.0, -0.0, math.nan, -math.nan, math.inf, -math.inf, 1e200, 1e-200, 1.0, -2.5]


@pytest.mark.parametrize("layout", ["rows", "strided", "broadcast"])
def test_cga_distance_is_its_sequence_with_specials(layout):
    # One native pass per pair: the bits of up, the scalar product, -2.0 times it and the max
    # (a NaN passing on, -0.0 and below giving +0.0), whether its rows are read in place or not.
    rng = np.random.default_rng(29)
    a = rng.choice(SPECIALS, (300, 3))
    b = rng.choice(SPECIALS, (300, 3))
    b[:20] = a[:20]
    a[20:40] = rng.uniform(-4, 4, (20, 3))
    if layout == "strided":
        a = np.asfortranarray(a)
        b = b[:, ::-1].copy()[:, ::-1]
    elif layout == "broadcast":
        b = b[:1]
    with np.errstate(all="ignore"):
        got = CGA.distance(a, b)
        bb = np.broadcast_to(b, a.shape)
        want = [MODELS5["distance"](a[i].tolist(), bb[i].tolist()) for i in range(len(a))]
    assert_same_bits(got, np.array(want, dtype=np.float64))
    assert not np.signbit(got[~np.isnan(got)]).any()


@pytest.mark.parametrize(
    ("point", "flag"), [([1e200, 0.0, 0.0], "over"), ([1e-200, 0.0, 0.0], "under"), ([math.nan, 0.0, 0.0], None)]
)
def test_cga_distance_reports_the_embeddings_flags(point, flag):
    # An overflow or underflow in up's squares reaches np.errstate; a NaN passing on raises nothing.
    pts = np.array([point] * 9)
    for raised in ("over", "under", "invalid", "divide"):
        with np.errstate(all="ignore", **{raised: "raise"}):
            if raised == flag:
                with pytest.raises(FloatingPointError):
                    CGA.distance(pts, np.zeros((9, 3)))
            else:
                CGA.distance(pts, np.zeros((9, 3)))


def test_cga_distance_of_a_point_with_itself_is_plus_zero_without_flags():
    # d2 rounds to either side of zero there: every one not above zero gives +0.0, quietly.
    x = np.random.default_rng(3).uniform(-50, 50, (257, 3))
    d2 = np.multiply(-2.0, CGA._dot(CGA.up(x), CGA.up(x))[..., 0])
    assert (d2 < 0).any() and (d2 > 0).any()
    with np.errstate(all="raise"):
        got = CGA.distance(x, x)
    assert_same_bits(got, np.sqrt(np.maximum(d2, 0.0)))
    assert not np.signbit(got).any()


def test_cga_known_geometry():
    cga = CGA
    m = cga.motor(axis=[0.0, 0.0, 1.0], angle=math.pi / 2, translation=[1.0, 2.0, 3.0])
    assert np.allclose(cga.apply(m, [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]), [[1, 3, 3], [0, 2, 3]], rtol=0, atol=1e-15)
    # The same motion as 3D PGA's motor of the same quaternion and translation.
    rng = np.random.default_rng(5)
    q = rng.normal(size=(20, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    t, x = rng.uniform(-3, 3, (20, 3)), rng.uniform(-3, 3, (20, 3))
    assert np.allclose(cga.apply(cga.motor(q, t), x), PGA.apply(PGA.motor(q, t), x), rtol=0, atol=1e-12)
    assert np.allclose(cga.apply(cga.dilator(3.0), [1.0, 2.0, 3.0]), [3.0, 6.0, 9.0], rtol=1e-13, atol=0)
    assert np.allclose(cga.apply(cga.compose(cga.dilator(2.0), cga.translator([1.0, 0.0, 0.0])), [0.0, 0.0, 0.0]),
                       [2.0, 0.0, 0.0], rtol=0, atol=1e-13)
    assert cga.distance([0.0, 0.0, 0.0], [3.0, 4.0, 0.0]).tolist() == 5.0
    assert np.allclose(cga.distance(x, t), np.linalg.norm(x - t, axis=1), rtol=1e-13, atol=0)
    assert cga.distance([1.0, 2.0, 3.0], [1.0, 2.0, 3.0]).tolist() == 0.0
    # Incidence: a point on an object wedges with it to zero, one off it does not.
    on = cga.outer
    vec = cga.vector_set
    checks = [
        (cga.point_pair([0.0, 0.0, 0.0], [1.0, 0.0, 0.0]), cga.pair_set, [1.0, 0.0, 0.0], [0.5, 0.0, 0.0]),
        (cga.circle([1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [-1.0, 0.0, 0.0]), cga.circle_set,
         [0.6, -0.8, 0.0], [0.5, 0.5, 0.0]),
        (cga.line([0.0, 0.0, 0.0], [1.0, 1.0, 0.0]), cga.circle_set, [-2.0, -2.0, 0.0], [1.0, 0.0, 0.0]),
        (cga.plane([0.0, 0.0, 1.0], [1.0, 0.0, 1.0], [0.0, 1.0, 1.0]), cga.plane_set,
         [5.0, -3.0, 1.0], [0.0, 0.0, 0.0]),
    ]
    for obj, layout, inside, outside in checks:
        wedge_x = on(layout, vec)
        assert np.allclose(wedge_x(obj, cga.up(inside)), 0.0, rtol=0, atol=1e-14)
        assert not np.allclose(wedge_x(obj, cga.up(outside)), 0.0, rtol=0, atol=1e-3)
    with pytest.raises(ValueError, match=r"apply: expected an array of shape \(\.\.\., 3\)"):
        cga.apply(m, [1.0, 2.0])


# --- The C library's steps ---------------------------------------------------


def quaternion_of(axis, angle):
    # |axis| from the squares in x, y, z order; sin(angle / 2) / |axis| scales it.
    length = math.sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2])
    half = angle / 2.0
    s = div(sin(half), length)
    return [cos(half), axis[0] * s, axis[1] * s, axis[2] * s]


def rotor3(axis, angle):
    out = [0.0] * len(PGA.motor_set)
    q, pos = quaternion_of(axis, angle), PGA.motor_set.position
    out[pos("1")], out[pos("e23")], out[pos("e13")], out[pos("e12")] = q[0], 0.0 - q[1], q[2], 0.0 - q[3]
    return out


# Every method whose steps include the C library's sin, cos, sinh, cosh, log or atan2: its call, its
# model and its operands' last-axis lengths.
TRANSCENDENTAL = {
    "pga-angle": (PGA.angle, MODELS["angle"], [4, 4]),
    "pga-line_angle": (PGA.line_angle, MODELS["line_angle"], [6, 6]),
    "pga-rotor-axis-angle": (lambda a, t: PGA.rotor(axis=a, angle=t), rotor3, [3, 0]),
    "pga-motor-axis-angle": (
        lambda a, t: PGA.motor(axis=a, angle=t, translation=[1.0, -2.0, 0.5]),
        lambda a, t: product("geometric", PGA.translator([1.0, -2.0, 0.5]).tolist(), PGA.motor_set.bits,
                             rotor3(a, t), PGA.motor_set.bits, PGA.motor_set.bits),
        [3, 0],
    ),
    "pga2-rotor": (PGA2.rotor, rotor2, [0]),
    "pga2-angle": (PGA2.angle, MODELS2["angle"], [3, 3]),
    "cga-rotor-axis-angle": (lambda a, t: CGA.rotor(axis=a, angle=t), lambda a, t: rotor5(quaternion_of(a, t)), [3, 0]),
    "cga-dilator": (CGA.dilator, dilator5, [0]),
}

# Where the functions' argument reduction and special cases show: huge and tiny arguments, both
# zeros, NaN, infinities, the edges of cosh's and sinh's range.
TRANSCENDENTAL_SPECIALS = [0.0, -0.0, math.nan, math.inf, -math.inf, 1e22, -1e300, 5e-324, 1e308, 3.5e9, 1420.0]


@pytest.mark.parametrize("name", sorted(TRANSCENDENTAL))
def test_transcendental_steps_are_the_c_librarys_bit_for_bit(name):
    call, model, sizes = TRANSCENDENTAL[name]
    rng = np.random.default_rng(len(name) + 23)
    args = []
    for size in sizes:
        # Every other row of a wider batch: strided operands, enough rows to be split over the pool.
        x = rng.uniform(-8, 8, (2000, size) if size else (2000,))
        picks = rng.random(x.shape) < 0.2
        x[picks] = rng.choice(TRANSCENDENTAL_SPECIALS, picks.sum())
        args.append(x[::2])
    with np.errstate(all="ignore"):
        got = call(*args)
    want = [model(*(a[i].tolist() for a in args)) for i in range(len(args[0]))]
    assert_same_bits(got, np.array(want, dtype=np.float64))
    # A single value is the same as its row of the batch.
    with np.errstate(all="ignore"):
        assert_same_bits(call(*(a[3] for a in args)), np.array(want[3], dtype=np.float64))


# Each call's warnings in order: the first is the one np.errstate's "raise" raises.
@pytest.mark.parametrize(("call", "flag", "messages"), [
    (lambda: CGA.dilator(0.0), "divide", ["divide by zero encountered in log"]),
    (lambda: CGA.dilator(-1.0), "invalid", ["invalid value encountered in log"]),
    # The one bad element last in a batch split over the pool.
    (lambda: CGA.dilator(np.r_[np.ones(9999), 0.0]), "divide", ["divide by zero encountered in log"]),
    (lambda: PGA2.rotor(np.r_[np.ones(9999), np.inf]), "invalid",
     ["invalid value encountered in cos", "invalid value encountered in sin"]),
    (lambda: PGA.rotor(axis=[0.0, 0.0, 1.0], angle=np.inf), "invalid",
     ["invalid value encountered in sin", "invalid value encountered in cos"]),
    (lambda: CGA.rotor(axis=[0.0, 0.0, 1.0], angle=-np.inf), "invalid",
     ["invalid value encountered in sin", "invalid value encountered in cos"]),
], ids=["dilator-zero", "dilator-negative", "dilator-batch", "pga2-rotor-batch", "pga-rotor-inf", "cga-rotor-inf"])
def test_transcendental_steps_report_their_flags_as_numpy_does(call, flag, messages):
    with np.errstate(all="ignore", **{flag: "raise"}):
        with pytest.raises(FloatingPointError, match=f"^{messages[0]}$"):
            call()
    with np.errstate(all="ignore", **{flag: "warn"}):
        with pytest.warns(RuntimeWarning) as warned:
            call()
    assert [str(w.message) for w in warned] == messages


def test_transcendental_steps_raise_nothing_on_ordinary_values():
    x = np.linspace(0.25, 4.0, 10000)
    with np.errstate(all="raise"):
        CGA.dilator(x)
        PGA2.rotor(x)
        PGA.rotor(axis=np.stack([x, x, x], axis=-1), angle=x)
        PGA2.angle(np.stack([x, x, -x], axis=-1), np.stack([x, -x, x], axis=-1))
