"""PGA's motor matrix for point clouds: its columns are the exact sandwich's
bits, apply(via="matrix") keeps the stated error bound against the exact
R x + t of that matrix (Fractions), agrees with the sandwich route, and its
bits depend on nothing but each point's operands."""

from fractions import Fraction

import pytest

np = pytest.importorskip("numpy")
qn = pytest.importorskip("qor_numpy")

from support import assert_same_bits  # noqa: E402

U = 2.0**-53
GAMMA4 = 4 * U / (1 - 4 * U)


@pytest.fixture(scope="module")
def pga():
    return qn.PGA()


def random_motors(pga, rng, n, scale=1.0):
    q = rng.normal(size=(n, 4))
    q /= np.linalg.norm(q, axis=1)[:, None]
    return pga.motor(q, rng.normal(scale=scale, size=(n, 3)))


def test_matrix_columns_are_the_sandwich_of_the_basis_and_the_origin(pga):
    rng = np.random.default_rng(3)
    # A unit motor, and one scaled by 3 (weight w = 9, which the columns divide out).
    for m in (random_motors(pga, rng, 1)[0], 3.0 * random_motors(pga, rng, 1)[0]):
        got = pga.matrix(m)
        origin = pga.sandwich(pga.motor_set, pga.point_set, into=pga.point_set)(m, pga.points([0.0, 0.0, 0.0]))
        assert_same_bits(got[:, 3], pga.to_points(origin))
        for j in range(3):
            image = pga.sandwich(pga.motor_set, pga.point_set, into=pga.point_set)(m, pga.directions(np.eye(3)[j]))
            assert_same_bits(got[:, j], pga.to_directions(image) / origin[0])
        assert_same_bits(got[:, 3], pga.apply(m, [0.0, 0.0, 0.0]))


@pytest.mark.parametrize("scale", [1e-3, 1.0, 1e6])
def test_matrix_route_keeps_its_bound_against_exact_arithmetic(pga, scale):
    rng = np.random.default_rng(int(scale * 7) + 1)
    motors = random_motors(pga, rng, 200, scale)
    x = rng.normal(scale=scale, size=(200, 3))
    mats = pga.matrix(motors)
    got = pga.apply(motors, x, via="matrix")
    for k in range(200):
        for i in range(3):
            r = [Fraction(v) for v in mats[k, i]]
            exact = sum((r[j] * Fraction(x[k, j]) for j in range(3)), Fraction(0)) + r[3]
            size = sum(abs(r[j] * Fraction(x[k, j])) for j in range(3)) + abs(r[3])
            assert abs(Fraction(got[k, i]) - exact) <= Fraction(GAMMA4) * size, (k, i)
    # The sandwich route's points, up to both routes' rounding (a loose check: 64 u).
    ref = pga.apply(motors, x)
    size = np.abs(mats[..., :3] * x[:, None, :]).sum(-1) + np.abs(mats[..., 3])
    assert np.all(np.abs(got - ref) <= 64 * U * size)


def test_matrix_route_order_and_no_fused_multiply_add(pga):
    # (1 + 2**-30)(1 - 2**-30) = 1 - 2**-60 rounds to 1 on its own; fused with
    # the -1 before it, it would leave -2**-60 (rows 0 and 2: the second and
    # third products, the two an addition follows). The order is
    # ((r0 x + r1 y) + r2 z) + t: (1e16 + (1 - 2**-30)) rounds to 1e16 before
    # the - 1e16 (row 1), which any other order keeps as 1 - 2**-30.
    e = 2.0**-30
    m = np.array([[1.0, 1 + e, 0.0, 0.0], [-1e16, 0.0, 1.0, -1e16], [1.0, 0.0, 1 + e, 0.0]])
    got = pga.apply_matrix(m, [-1.0, 1 - e, 1 - e])
    assert_same_bits(got, [0.0, 0.0, 0.0])


# Over the pool's workers: the ThreadSanitizer run takes it too.
@pytest.mark.concurrency
def test_matrix_route_bits_do_not_depend_on_the_batch(pga):
    rng = np.random.default_rng(11)
    motors = random_motors(pga, rng, 1)
    x = rng.normal(size=(300_001, 3))
    whole = pga.apply(motors[0], x, via="matrix")
    one_by_one = np.array([pga.apply(motors[0], p, via="matrix") for p in x[::9973]])
    assert_same_bits(whole[::9973], one_by_one)
    # Strided and in place: the same bits.
    xt = np.asfortranarray(x)
    assert_same_bits(pga.apply(motors[0], xt, via="matrix"), whole)
    inplace = x.copy()
    qn._core._affine_points(pga.matrix(motors[0]), inplace, out=inplace)
    assert_same_bits(inplace, whole)
    # Unaligned points and matrix: the same bits.
    raw = np.zeros(x[:1000].nbytes + 1, dtype=np.uint8)
    shifted = np.frombuffer(raw.data, dtype=np.float64, count=3000, offset=1).reshape(1000, 3)
    shifted[...] = x[:1000]
    mat_raw = np.zeros(12 * 8 + 1, dtype=np.uint8)
    mat = np.frombuffer(mat_raw.data, dtype=np.float64, count=12, offset=1).reshape(3, 4)
    mat[...] = pga.matrix(motors[0])
    assert_same_bits(pga.apply_matrix(mat, shifted), whole[:1000])


def test_apply_refuses_an_unknown_route(pga):
    with pytest.raises(ValueError, match="via"):
        pga.apply(pga.motor(), [0.0, 0.0, 0.0], via="fast")
