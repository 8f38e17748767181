"""3D PGA planes and lines: join, meet, projections, distances and angles, bit
for bit against a pure-Python model of each one's sequence of products and
IEEE operations, and against known geometry."""

import math

import pytest

np = pytest.importorskip("numpy")
qn = pytest.importorskip("qor_numpy")

import reference as ref  # noqa: E402
from support import assert_same_bits  # noqa: E402

PGA = qn.PGA()
SIG = list(PGA.signature)
POINTS, PLANES, LINES = PGA.point_set.bits, PGA.plane_set.bits, PGA.line_set.bits
PSEUDO = PGA.blades(["e0123"]).bits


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
    "angle": lambda a, b: float(
        np.arctan2(
            norm3(*product("outer", a, PLANES, b, PLANES, LINES)[3:]),
            product("scalar", a, PLANES, b, PLANES, [0])[0],
        )
    ),
    "line_angle": lambda a, b: float(
        np.arctan2(
            norm3(*product("commutator", a, LINES, b, LINES, LINES)[3:]),
            0.0 - product("scalar", a, LINES, b, LINES, [0])[0],
        )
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
