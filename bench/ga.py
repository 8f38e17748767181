"""Geometric-algebra tasks as their users write them: qor_numpy's compact
gufuncs against `clifford`, `kingdon`, plain NumPy recipes and
numpy-quaternion, each in its fastest form where it is installed.

Prints, per task, the median seconds of each contestant and the ratio
peer time / qor_numpy time (above 1: qor_numpy is faster). Run it on one
thread for the ratios of the issue's table:

    QOR_NUM_THREADS=1 python bench/ga.py [--quick]

Peers that are not installed are left out of the table. Before a peer is
timed, its result is converted onto qor_numpy's layout (its blade order,
signs and conventions) and compared with qor_numpy's (allclose, rtol 1e-9,
atol 1e-12); one that differs is reported as "differs", not timed, and the
run exits with status 1. A peer run on other data (numpy-quaternion's dual
quaternions) or giving part of the result (its rotation part of exp) is not
compared. The tests hold qor_numpy's bits.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import qor_numpy as qn  # noqa: E402
from timing import DEFAULT, QUICK, measure  # noqa: E402


def optional(name):
    try:
        return __import__(name)
    except Exception:  # a peer that is absent or broken is left out
        return None


RNG = np.random.default_rng(20)


def unit_quaternion():
    q = RNG.standard_normal(4)
    return q / np.sqrt(q @ q)


def quaternion_matrix(q):
    w, x, y, z = q
    return np.array(
        [
            [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
            [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
            [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
        ]
    )


# --- clifford: its jitted dense product per pair, in a jitted loop -------------


def clifford_layout(p, q, r, first):
    clifford = optional("clifford")
    if clifford is None:
        return None
    layout, _ = clifford.Cl(p, q, r, firstIdx=first)
    return layout


def to_clifford(layout, alg, layout_set, values):
    """Values of a qor_numpy blade set on clifford's dense blade list, matched
    by their generators (both name blades by increasing generator)."""
    index = {tuple(t): i for i, t in enumerate(layout.bladeTupList)}
    out = np.zeros(values.shape[:-1] + (len(layout.bladeTupList),))
    for i, bits in enumerate(layout_set.bits):
        generators = tuple(alg.first + m for m in range(alg.n) if bits >> m & 1)
        out[..., index[generators]] = values[..., i]
    return out


def from_clifford(layout, alg, layout_set, values):
    """clifford's dense coefficients back onto a qor_numpy blade set (a blade
    outside the set dropped), the inverse of to_clifford."""
    index = {tuple(t): i for i, t in enumerate(layout.bladeTupList)}
    columns = [index[tuple(alg.first + m for m in range(alg.n) if bits >> m & 1)] for bits in layout_set.bits]
    return values[..., columns]


def clifford_pairs(layout, func, a, b):
    """One of clifford's jitted products (gmt, omt, vee, imt) on every pair, in a jitted loop."""
    numba = optional("numba")

    @numba.njit(cache=False)
    def products(x, y, out):
        for i in range(x.shape[0]):
            out[i] = func(x[i], y[i])

    out = np.empty_like(a)
    products(a[:2], b[:2], out[:2])  # compiled before it is timed
    return lambda: products(a, b, out) or out


def clifford_products(layout, a, b, grades=None):
    """clifford's jitted product in a jitted loop; with grades, its product
    generated for operands of those grades only."""
    numba = optional("numba")
    gmt = layout.gmt_func if grades is None else layout.gmt_func_generator(grades_a=grades, grades_b=grades)

    @numba.njit(cache=False)
    def products(x, y, out):
        for i in range(x.shape[0]):
            out[i] = gmt(x[i], y[i])

    out = np.empty_like(a)
    products(a[:2], b[:2], out[:2])  # compiled before it is timed
    return lambda: products(a, b, out) or out


def clifford_sandwich_points(pqr, first, alg, motor, pts):
    """(N, 3) points embedded, moved by m x ~m and taken back, in one jitted loop."""
    layout = clifford_layout(*pqr, first)
    if layout is None:
        return None
    numba = optional("numba")
    gmt = layout.gmt_func
    m = to_clifford(layout, alg, alg.motor_set, motor)
    rev = to_clifford(layout, alg, alg.motor_set, alg.reverse(alg.motor_set)(motor))
    tuples = [tuple(t) for t in layout.bladeTupList]
    i123, i023, i013, i012 = (tuples.index(t) for t in ((1, 2, 3), (0, 2, 3), (0, 1, 3), (0, 1, 2)))
    dim = len(tuples)

    @numba.njit(cache=False)
    def run(points, out):
        x = np.zeros(dim)
        for i in range(points.shape[0]):
            x[i123] = 1.0
            x[i023] = -points[i, 0]
            x[i013] = points[i, 1]
            x[i012] = -points[i, 2]
            y = gmt(gmt(m, x), rev)
            w = y[i123]
            out[i, 0] = -y[i023] / w
            out[i, 1] = y[i013] / w
            out[i, 2] = -y[i012] / w

    out = np.empty_like(pts)
    run(pts[:2], out[:2])
    return lambda: run(pts, out) or out


# --- tasks: each a dict of contestant -> zero-argument callable ----------------
#
# A task returns (qor_numpy's result, its contestants, checks): each check maps
# a contestant's result onto qor_numpy's layout (converting its conventions),
# and the contestant is timed only where that agrees with qor_numpy's result
# (allclose, rtol 1e-9, atol 1e-12, as bench/run.py compares NumPy's).


def same(result):
    return result


def pga_motor_on_points(n):
    pga = qn.PGA()
    q, t = unit_quaternion(), RNG.standard_normal(3)
    motor = pga.motor(q, t)
    pts = RNG.standard_normal((n, 3))
    want = pga.apply(motor, pts)
    rot = quaternion_matrix(q)
    runs = {
        "qor_numpy": lambda: pga.apply(motor, pts),
        "numpy affine": lambda: pts @ rot.T + t,
    }
    quaternion = optional("quaternion")
    if quaternion is not None:
        qq = quaternion.from_float_array(q)
        runs["numpy-quaternion"] = lambda: quaternion.rotate_vectors(qq, pts) + t
    kingdon = optional("kingdon")
    if kingdon is not None:
        alg = kingdon.Algebra(3, 0, 1)
        # The same motor on kingdon's blades (its signs and names are these).
        km = alg.evenmv(**{("e" if b == "1" else b): motor[i] for i, b in enumerate(pga.motor_set.names)})

        def kingdon_run():
            p = alg.trivector(e123=np.ones(n), e023=-pts[:, 0], e013=pts[:, 1], e012=-pts[:, 2])
            moved = km >> p
            w = moved.e123
            return np.stack([-moved.e023 / w, moved.e013 / w, -moved.e012 / w], axis=-1)

        runs["kingdon"] = kingdon_run
    clifford_run = clifford_sandwich_points((3, 0, 1), 0, pga, motor, pts)
    if clifford_run is not None:
        runs["clifford"] = clifford_run
    # Every contestant gives the moved (N, 3) points.
    return want, runs, {name: same for name in runs}


def pga_compose(n):
    pga = qn.PGA()
    a = np.stack([pga.motor(unit_quaternion(), RNG.standard_normal(3)) for _ in range(64)])
    a = a[RNG.integers(0, 64, n)]
    b = a[::-1].copy()
    want = pga.compose(a, b)
    runs = {"qor_numpy": lambda: pga.compose(a, b)}
    layout = clifford_layout(3, 0, 1, 0)
    if layout is not None:
        ca, cb = to_clifford(layout, pga, pga.motor_set, a), to_clifford(layout, pga, pga.motor_set, b)
        runs["clifford"] = clifford_products(layout, ca, cb)
    kingdon = optional("kingdon")
    if kingdon is not None:
        kalg = kingdon.Algebra(3, 0, 1)
        names = [("e" if x == "1" else x) for x in pga.motor_set.names]
        ka = kalg.evenmv(**{x: a[:, i] for i, x in enumerate(names)})
        kb = kalg.evenmv(**{x: b[:, i] for i, x in enumerate(names)})
        runs["kingdon"] = lambda: ka * kb
    # The even subalgebra's product written out as a table of NumPy columns.
    table = [(i, j, o, f) for (i, j), (o, f) in _even_table(pga).items()]

    def even_table():
        out = np.zeros_like(a)
        for i, j, o, f in table:
            out[:, o] += f * a[:, i] * b[:, j]
        return out

    runs["numpy even-subalgebra table"] = even_table
    quaternion = optional("quaternion")
    if quaternion is not None:
        # Dual quaternions: real part the rotor, dual part half t times it;
        # the same product, up to the blades' signs and order.
        qa = quaternion.from_float_array(RNG.standard_normal((n, 4)))
        qb = quaternion.from_float_array(RNG.standard_normal((n, 4)))
        da = quaternion.from_float_array(RNG.standard_normal((n, 4)))
        db = quaternion.from_float_array(RNG.standard_normal((n, 4)))
        runs["numpy-quaternion (dual)"] = lambda: (qa * qb, qa * db + da * qb)
    # numpy-quaternion's dual quaternions run on other data: not compared.
    checks = {"numpy even-subalgebra table": same}
    if kingdon is not None:
        checks["kingdon"] = lambda r: kingdon_back(pga.motor_set, r, n)
    if layout is not None:
        checks["clifford"] = lambda r: from_clifford(layout, pga, pga.motor_set, r)
    return want, runs, checks


def _even_table(pga):
    """(i, j) -> (output position, sign and metric) of the motor set's products."""
    unit = np.eye(len(pga.motor_set))
    gp = pga.geometric(pga.motor_set, pga.motor_set, pga.motor_set)
    table = {}
    for i in range(len(unit)):
        for j in range(len(unit)):
            r = gp(unit[i], unit[j])
            for o in np.flatnonzero(r):
                table[(i, j)] = (int(o), float(r[o]))
    return table


def cga_reflect(n):
    cga = qn.CGA()
    sphere = cga.sphere(RNG.standard_normal(3), 1.5)
    pts = RNG.standard_normal((n, 3))
    want = cga.reflect(sphere, pts)
    center = np.array([sphere[0], sphere[1], sphere[2]]) / (sphere[4] - sphere[3])
    r2 = 1.5 * 1.5

    def inversion():
        d = pts - center
        return center + d * (r2 / np.einsum("ij,ij->i", d, d))[:, None]

    def ga_formula():
        # 2 (S . X) S - (S . S) X on the null vectors, then down.
        x = cga.up(pts)
        sx = x[:, :4] @ sphere[:4] - x[:, 4] * sphere[4]
        ss = sphere[:4] @ sphere[:4] - sphere[4] * sphere[4]
        y = 2.0 * sx[:, None] * sphere - ss * x
        return cga.down(y)

    runs = {"qor_numpy": lambda: cga.reflect(sphere, pts), "numpy inversion": inversion}
    runs["numpy GA formula"] = ga_formula
    kingdon = optional("kingdon")
    if kingdon is not None:
        kalg = kingdon.Algebra(4, 1)
        # kingdon's `>>` takes a versor with x ~x = 1 (its simplification
        # relies on it): the sphere scaled by 1 / r, once.
        unit = sphere / np.sqrt(sphere[:4] @ sphere[:4] - sphere[4] * sphere[4])
        ks = kalg.vector(**{f"e{i + 1}": unit[i] for i in range(5)})

        def kingdon_run():
            x = cga.up(pts)
            y = ks >> kalg.vector(**{f"e{i + 1}": x[:, i] for i in range(5)})
            w = y.e5 - y.e4
            return np.stack([y.e1 / w, y.e2 / w, y.e3 / w], axis=-1)

        runs["kingdon"] = kingdon_run
    return want, runs, {name: same for name in runs}


def dense_products(signature, n):
    alg = qn.Algebra(signature)
    d = alg.dense()
    # Into the dense layout itself, geometric_product's result coefficient for coefficient.
    gp = alg.geometric(d, d, d)
    a = RNG.standard_normal((n, len(d)))
    b = RNG.standard_normal((n, len(d)))
    sig = np.array(signature, dtype=np.int8)
    want = gp(a, b)
    runs = {"qor_numpy": lambda: gp(a, b), "geometric_product": lambda: qn.geometric_product(a, b, sig)}
    p = sum(1 for s in signature if s == 1)
    layout = clifford_layout(p, len(signature) - p, 0, 1)
    if layout is not None and list(layout.sig) == list(signature):
        runs["clifford"] = clifford_products(layout, to_clifford(layout, alg, d, a), to_clifford(layout, alg, d, b))
    checks = {"geometric_product": same, "clifford": lambda r: from_clifford(layout, alg, d, r)}
    return want, runs, checks


def vector_products(generators, n):
    alg = qn.Algebra([1] * generators)
    v = alg.vectors()
    gp = alg.geometric(v, v)
    a = RNG.standard_normal((n, generators))
    b = RNG.standard_normal((n, generators))
    want = gp(a, b)
    iu = np.triu_indices(generators, 1)

    def dot_and_wedge():
        dot = np.einsum("ij,ij->i", a, b)
        wedge = a[:, iu[0]] * b[:, iu[1]] - a[:, iu[1]] * b[:, iu[0]]
        return dot, wedge

    runs = {"qor_numpy": lambda: gp(a, b)}
    if generators <= 12:
        runs["numpy dot + wedge"] = dot_and_wedge
        layout = clifford_layout(generators, 0, 0, 1)
        if layout is not None:
            ca, cb = to_clifford(layout, alg, v, a), to_clifford(layout, alg, v, b)
            runs["clifford (grade-1 product)"] = clifford_products(layout, ca, cb, grades=[1])
        kingdon = optional("kingdon")
        if kingdon is not None:
            kalg = kingdon.Algebra(generators)
            ka = kalg.vector(a.T.copy())
            kb = kalg.vector(b.T.copy())
            runs["kingdon"] = lambda: ka * kb
    # The closure of v v: the scalar, then the bivectors e_ij in (i, j) order.
    out = alg.closure("geometric", v, v)
    checks = {"numpy dot + wedge": lambda r: np.concatenate([r[0][:, None], r[1]], axis=1)}
    if generators <= 12 and layout is not None:
        checks["clifford (grade-1 product)"] = lambda r: from_clifford(layout, alg, out, r)
    if generators <= 12 and kingdon is not None:
        checks["kingdon"] = lambda r: kingdon_back(out, r, n)
    return want, runs, checks


# --- norms, exp, log ----------------------------------------------------------


def drifted_pga_motors(pga, n):
    m = np.stack([pga.motor(unit_quaternion(), RNG.standard_normal(3)) for _ in range(64)])
    m = m[RNG.integers(0, 64, n)] * RNG.uniform(0.5, 2.0, (n, 1))
    return m + RNG.normal(scale=1e-3, size=m.shape)


def kingdon_even(kalg, pga, values):
    names = [("e" if x == "1" else x) for x in pga.motor_set.names]
    return kalg.evenmv(**{x: values[:, i] for i, x in enumerate(names)})


def pga_normalize_invert(n):
    pga = qn.PGA()
    ev = pga.motor_set
    m = drifted_pga_motors(pga, n)
    normalize, inverse = pga.normalize(ev), pga.inverse(ev)
    want = inverse(normalize(m))
    runs = {"qor_numpy": lambda: inverse(normalize(m))}
    kingdon = optional("kingdon")
    if kingdon is not None:
        km = kingdon_even(kingdon.Algebra(3, 0, 1), pga, m)
        runs["kingdon"] = lambda: km.normalized().inv()

    def study_columns():
        # s + B + p I over columns: (s, B, p) / sqrt(a + b I), a = s² + |B_E|²,
        # then the reverse, the unit motor's inverse.
        s, e01, e02, e03, e12, e13, e23, p = m.T
        a = s * s + e12 * e12 + e13 * e13 + e23 * e23
        b = 2.0 * (s * p - e01 * e23 + e02 * e13 - e03 * e12)
        r = 1.0 / np.sqrt(a)
        k = -b / (2.0 * a)
        out = np.empty_like(m)
        ideal_dual = np.stack([-e23, e13, -e12])  # (B_E I) on e01, e02, e03
        out[:, 0] = s * r
        out[:, 1:4] = -((np.stack([e01, e02, e03]) + k * ideal_dual) * r).T
        out[:, 4:7] = -(np.stack([e12, e13, e23]) * r).T
        out[:, 7] = (p + k * s) * r
        return out

    runs["numpy Study formula"] = study_columns
    checks = {"numpy Study formula": same}
    if kingdon is not None:
        checks["kingdon"] = lambda r: kingdon_back(ev, r, n)
    return want, runs, checks


def pga_exp(n):
    pga = qn.PGA()
    biv = pga.blades(grades=2)
    b = RNG.standard_normal((n, 6))
    exp = pga.exp(biv)
    want = exp(b)
    runs = {"qor_numpy": lambda: exp(b)}
    kingdon = optional("kingdon")
    if kingdon is not None:
        kb = kingdon.Algebra(3, 0, 1).bivector(**{x: b[:, i] for i, x in enumerate(biv.names)})
        runs["kingdon"] = lambda: kb.exp()

    def closed_form():
        # The screw's closed form over columns (e01, e02, e03, e12, e13, e23).
        e01, e02, e03, e12, e13, e23 = b.T
        l = e12 * e12 + e13 * e13 + e23 * e23
        a = np.sqrt(l)
        m = e01 * e23 - e02 * e13 + e03 * e12
        c, s = np.cos(a), np.sin(a) / a
        t = m / l * (c - s)
        out = np.empty((n, 8))
        out[:, 0] = c
        out[:, 1] = s * e01 + t * e23
        out[:, 2] = s * e02 - t * e13
        out[:, 3] = s * e03 + t * e12
        out[:, 4] = s * e12
        out[:, 5] = s * e13
        out[:, 6] = s * e23
        out[:, 7] = m * s
        return out

    runs["numpy closed form"] = closed_form
    quaternion = optional("quaternion")
    if quaternion is not None:
        q = quaternion.from_float_array(np.concatenate([np.zeros((n, 1)), b[:, 3:]], axis=1))
        runs["numpy-quaternion (rotation part)"] = lambda: np.exp(q)
    # numpy-quaternion's is the rotation part alone: not compared.
    checks = {"numpy closed form": same}
    if kingdon is not None:
        checks["kingdon"] = lambda r: kingdon_back(pga.motor_set, r, n)
    return want, runs, checks


def rotor_slerp(n):
    pga = qn.PGA()
    q1 = RNG.standard_normal((n, 4))
    q1 /= np.sqrt((q1 * q1).sum(axis=1))[:, None]
    q2 = RNG.standard_normal((n, 4))
    q2 /= np.sqrt((q2 * q2).sum(axis=1))[:, None]
    q2 *= np.sign((q1 * q2).sum(axis=1))[:, None]
    r1, r2 = pga.rotor(q1), pga.rotor(q2)
    t = 0.3
    want = pga.interpolate(r1, r2, t)
    runs = {"qor_numpy": lambda: pga.interpolate(r1, r2, t)}

    def slerp_columns():
        d = (q1 * q2).sum(axis=1)
        theta = np.arccos(np.clip(d, -1.0, 1.0))
        s = np.sin(theta)
        return (np.sin((1 - t) * theta) / s)[:, None] * q1 + (np.sin(t * theta) / s)[:, None] * q2

    runs["numpy slerp formula"] = slerp_columns
    quaternion = optional("quaternion")
    if quaternion is not None:
        a, b = quaternion.from_float_array(q1), quaternion.from_float_array(q2)
        # Its slerp_evaluate takes one pair; over arrays, its exp and log ufuncs.
        runs["numpy-quaternion exp/log"] = lambda: a * np.exp(t * np.log(np.conjugate(a) * b))
    kingdon = optional("kingdon")
    if kingdon is not None:
        kalg = kingdon.Algebra(3, 0, 1)
        k1, k2 = kingdon_even(kalg, pga, r1), kingdon_even(kalg, pga, r2)

        def kingdon_run():
            # No log, and exp of one simple bivector at a time: the relative
            # rotor's angle and its power by hand, kingdon's products around.
            d = ~k1 * k2
            bv = d.grade(2)
            ang = np.arctan2(np.sqrt(-(bv * bv).e), d.e)
            return k1 * (kalg.evenmv(e=np.cos(t * ang)) + bv * (np.sin(t * ang) / np.sin(ang)))

        runs["kingdon (hand log)"] = kingdon_run
    # The quaternions' results placed as rotors (PGA.rotor's signs).
    checks = {"numpy slerp formula": pga.rotor}
    if quaternion is not None:
        checks["numpy-quaternion exp/log"] = lambda r: pga.rotor(quaternion.as_float_array(r))
    if kingdon is not None:
        checks["kingdon (hand log)"] = lambda r: kingdon_back(pga.motor_set, r, n)
    return want, runs, checks


# --- join, meet, distances ---------------------------------------------------


def kingdon_on(kalg, layout_set, values):
    """A kingdon multivector of a qor_numpy set's values: kingdon's keys are
    the same bitmasks (both name a blade by its generators in increasing
    order from the same first index)."""
    return kalg.multivector(values=np.ascontiguousarray(values.T), keys=layout_set.bits)


def kingdon_back(layout_set, mv, n):
    """kingdon's result on a qor_numpy set (a key it leaves out is 0.0)."""
    out = np.zeros((n, len(layout_set)))
    where = {bits: i for i, bits in enumerate(layout_set.bits)}
    for key, values in zip(mv.keys(), mv.values()):
        out[:, where[key]] = values
    return out


def pga_join(n):
    pga = qn.PGA()
    p, q = RNG.standard_normal((n, 3)), RNG.standard_normal((n, 3))
    pp, qq = pga.points(p), pga.points(q)
    want = pga.join(pp, qq)
    runs = {"qor_numpy": lambda: pga.join(pp, qq)}
    checks = {}

    def plucker():
        # The line through p and q: moment p x q, direction q - p.
        return np.cross(p, q), q - p

    runs["numpy Pluecker formula"] = plucker
    # Our line set is (e01, e02, e03, e12, e13, e23): the moment, then the
    # direction d as (d_z, -d_y, d_x).
    checks["numpy Pluecker formula"] = lambda r: np.concatenate([r[0], r[1][:, [2]], -r[1][:, [1]], r[1][:, [0]]], axis=1)
    kingdon = optional("kingdon")
    if kingdon is not None:
        kalg = kingdon.Algebra(3, 0, 1)
        kp, kq = kingdon_on(kalg, pga.point_set, pp), kingdon_on(kalg, pga.point_set, qq)
        runs["kingdon"] = lambda: kp & kq
        checks["kingdon"] = lambda r: kingdon_back(pga.line_set, r, n)
    layout = clifford_layout(3, 0, 1, 0)
    if layout is not None:
        cp, cq = to_clifford(layout, pga, pga.point_set, pp), to_clifford(layout, pga, pga.point_set, qq)
        runs["clifford"] = clifford_pairs(layout, layout.vee_func, cp, cq)
        checks["clifford"] = lambda r: from_clifford(layout, pga, pga.line_set, r)
    return want, runs, checks


def pga_meet(n):
    pga = qn.PGA()
    a = pga.plane(RNG.standard_normal((n, 3)), RNG.standard_normal(n))
    b = pga.plane(RNG.standard_normal((n, 3)), RNG.standard_normal(n))
    want = pga.meet(a, b)
    runs = {"qor_numpy": lambda: pga.meet(a, b)}
    checks = {}
    # The planes' outer product over columns (e0, e1, e2, e3): a_i b_j - a_j b_i
    # for (i, j) in the line set's order.
    i, j = np.array([0, 0, 0, 1, 1, 2]), np.array([1, 2, 3, 2, 3, 3])
    runs["numpy wedge columns"] = lambda: a[:, i] * b[:, j] - a[:, j] * b[:, i]
    checks["numpy wedge columns"] = lambda r: r
    kingdon = optional("kingdon")
    if kingdon is not None:
        kalg = kingdon.Algebra(3, 0, 1)
        ka, kb = kingdon_on(kalg, pga.plane_set, a), kingdon_on(kalg, pga.plane_set, b)
        runs["kingdon"] = lambda: ka ^ kb
        checks["kingdon"] = lambda r: kingdon_back(pga.line_set, r, n)
    layout = clifford_layout(3, 0, 1, 0)
    if layout is not None:
        ca, cb = to_clifford(layout, pga, pga.plane_set, a), to_clifford(layout, pga, pga.plane_set, b)
        runs["clifford"] = clifford_pairs(layout, layout.omt_func, ca, cb)
        checks["clifford"] = lambda r: from_clifford(layout, pga, pga.line_set, r)
    return want, runs, checks


def cga_distance(n):
    cga = qn.CGA()
    a, b = RNG.standard_normal((n, 3)), RNG.standard_normal((n, 3))
    want = cga.distance(a, b)
    runs = {"qor_numpy": lambda: cga.distance(a, b)}
    checks = {}

    def euclidean():
        d = a - b
        return np.sqrt(np.einsum("ij,ij->i", d, d))

    runs["numpy Euclidean formula"] = euclidean
    checks["numpy Euclidean formula"] = lambda r: r

    def up(x):
        # x + (x.x - 1)/2 e4 + (x.x + 1)/2 e5: e_o = (e5 - e4)/2, e_inf = e4 + e5.
        h = 0.5 * np.einsum("ij,ij->i", x, x)
        return np.concatenate([x, (h - 0.5)[:, None], (h + 0.5)[:, None]], axis=1)

    kingdon = optional("kingdon")
    if kingdon is not None:
        kalg = kingdon.Algebra(4, 1)

        def kingdon_run():
            x, y = up(a), up(b)
            kx = kalg.vector(**{f"e{i + 1}": x[:, i] for i in range(5)})
            ky = kalg.vector(**{f"e{i + 1}": y[:, i] for i in range(5)})
            return np.sqrt(np.maximum(-2.0 * (kx | ky).e, 0.0))

        runs["kingdon"] = kingdon_run
        checks["kingdon"] = lambda r: r
    layout = clifford_layout(4, 1, 0, 1)
    if layout is not None and list(layout.sig) == [1, 1, 1, 1, -1]:
        numba = optional("numba")
        imt = layout.imt_func
        dim = len(layout.bladeTupList)
        e = tuple(layout.bladeTupList.index((i,)) for i in range(1, 6))

        @numba.njit(cache=False)
        def inner_scalars(x, y, out):
            u, v = np.zeros(dim), np.zeros(dim)
            for r in range(x.shape[0]):
                for k in range(5):
                    u[e[k]] = x[r, k]
                    v[e[k]] = y[r, k]
                out[r] = imt(u, v)[0]

        scalars = np.empty(n)
        inner_scalars(up(a[:2]), up(b[:2]), scalars[:2])

        def clifford_run():
            inner_scalars(up(a), up(b), scalars)
            return np.sqrt(np.maximum(-2.0 * scalars, 0.0))

        runs["clifford"] = clifford_run
        checks["clifford"] = lambda r: r
    return want, runs, checks


# (section, title, task builder): the compact products first, then the tasks
# as users write them. The sections number on from bench/run.py's, so that
# bench/chart.py tells the two runs' panels apart.
PRODUCTS, TASKS_SECTION = 12, 13
SECTIONS = {
    PRODUCTS: "qor_numpy: compact geometric-algebra products, one thread",
    TASKS_SECTION: "qor_numpy: geometric-algebra tasks as users write them, one thread",
}
TASKS = [
    (TASKS_SECTION, "PGA: one motor on 10^6 points, (N, 3) in and out", lambda: pga_motor_on_points(10**6)),
    (PRODUCTS, "PGA: compose 10^5 motor pairs", lambda: pga_compose(10**5)),
    (TASKS_SECTION, "CGA: reflect 10^5 points in a sphere", lambda: cga_reflect(10**5)),
    (PRODUCTS, "CGA: 10^5 dense products", lambda: dense_products([1, 1, 1, 1, -1], 10**5)),
    (PRODUCTS, "Cl(10): 10^3 products of two vectors", lambda: vector_products(10, 10**3)),
    (PRODUCTS, "Cl(10): 10^5 products of two vectors", lambda: vector_products(10, 10**5)),
    (PRODUCTS, "Cl(10): 10^3 dense products", lambda: dense_products([1] * 10, 10**3)),
    (PRODUCTS, "Cl(40): 10^5 products of two vectors", lambda: vector_products(40, 10**5)),
    (TASKS_SECTION, "PGA: normalise + invert 10^5 drifted motors", lambda: pga_normalize_invert(10**5)),
    (TASKS_SECTION, "PGA: exp of 10^5 bivectors", lambda: pga_exp(10**5)),
    (TASKS_SECTION, "PGA: slerp of 10^5 rotor pairs", lambda: rotor_slerp(10**5)),
    (TASKS_SECTION, "PGA: join of 10^5 point pairs", lambda: pga_join(10**5)),
    (TASKS_SECTION, "PGA: meet of 10^5 plane pairs", lambda: pga_meet(10**5)),
    (TASKS_SECTION, "CGA: distances of 10^5 point pairs", lambda: cga_distance(10**5)),
]

# The summary's peer columns: each contestant goes to the longest whose name
# it starts with ("numpy-quaternion" before "numpy"); of several NumPy
# recipes of one task, the fastest is shown. qor_numpy's own other functions
# (geometric_product) are in the per-task lines only.
PEERS = ("kingdon", "clifford", "numpy", "numpy-quaternion")


def peer_of(contestant):
    return next((p for p in sorted(PEERS, key=len, reverse=True) if contestant.startswith(p)), None)


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale or unit == "ns":
            value = seconds / scale
            digits = 0 if value >= 100 else 1 if value >= 10 else 2
            return f"{value:.{digits}f} {unit}"
    raise AssertionError("unreachable")


def fmt_ratio(r):
    digits = 0 if r >= 100 else 1 if r >= 10 else 2
    return f"{r:.{digits}f}x"


def _version(dist):
    from importlib import metadata

    try:
        return metadata.version(dist)
    except metadata.PackageNotFoundError:
        return None


def print_machine():
    import datetime
    import os
    import platform

    cpu = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), cpu)
    except OSError:
        pass
    cpus = sorted(os.sched_getaffinity(0))
    threads = os.environ.get("QOR_NUM_THREADS", "all")
    print(f"CPU:     {cpu}")
    print(f"cores:   {os.cpu_count()} online, {len(cpus)} in this process's affinity set (cpus {','.join(map(str, cpus[:8]))})")
    print(f"pool:    QOR_NUM_THREADS={threads}: T = {threads if threads.isdigit() else len(cpus)}")
    print(f"Python:  {platform.python_implementation()} {platform.python_version()}")
    others = ", ".join(f"{d} {_version(d) or 'not installed'}" for d in ("kingdon", "clifford", "numba", "numpy-quaternion"))
    print(f"NumPy:   {np.__version__}   ({others})")
    print(f"date:    {datetime.date.today().isoformat()}")
    print()
    print("Times are medians per call, every contestant measured in this run, one after the other.")
    print("'x/mod' is that peer's time / qor_numpy's (above 1x qor_numpy is ahead); 'numpy' is the")
    print("fastest NumPy recipe of the task. Each peer's result was compared with qor_numpy's before it was")
    print("timed (converted onto qor_numpy's layout; 'differs': it disagreed and was not timed).")


DIFFERS = "differs"


def agrees(convert, result, want):
    """Whether a contestant's result, converted onto qor_numpy's layout, is
    qor_numpy's up to rounding."""
    try:
        got = np.asarray(convert(result), dtype=float)
    except Exception:  # a result the check cannot read is not the task's
        return False
    return got.shape == want.shape and bool(np.allclose(got, want, rtol=1e-9, atol=1e-12))


def print_summary(results):
    """The run's tables, in bench/run.py's form: one per section."""
    for section, title in SECTIONS.items():
        rows = [r for r in results if r[0] == section]
        if not rows:
            continue
        headers = ["workload", "qor_numpy"]
        for p in PEERS:
            headers += [p, f"{p}/mod"]
        table, recipes = [], []
        for _, task, own, peers in rows:
            best = {}
            for name, seconds in peers.items():
                p = peer_of(name)
                timed = isinstance(seconds, float)
                if p and (p not in best or timed and (not isinstance(best[p][1], float) or seconds < best[p][1])):
                    best[p] = (name, seconds)
            cells = [task, fmt_time(own)]
            for p in PEERS:
                name, seconds = best.get(p, (None, None))
                if name is None:
                    cells += ["-", "-"]
                elif seconds is None:
                    cells += ["failed", "-"]
                elif seconds == DIFFERS:
                    cells += [DIFFERS, "-"]
                else:
                    cells += [fmt_time(seconds), fmt_ratio(seconds / own)]
            table.append(cells)
            recipes.append(f"  {task}: " + ("; ".join(best[p][0] for p in PEERS if p in best) or "none"))
        widths = [max(len(h), *(len(r[i]) for r in table)) for i, h in enumerate(headers)]
        line = lambda cells: "  ".join(c.ljust(widths[i]) if i == 0 else c.rjust(widths[i]) for i, c in enumerate(cells)).rstrip()  # noqa: E731
        print(f"\n== {section}. {SECTIONS[section]}")
        print(line(headers))
        print("  ".join("-" * w for w in widths))
        for cells in table:
            print(line(cells))
        print("(the contestants of each row:")
        print("\n".join(recipes) + ")")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer, shorter samples")
    parser.add_argument("--only", default="", help="run the tasks whose title holds this text")
    parser.add_argument(
        "--summary", action="store_true", help="end with the machine and the tables in bench/run.py's form (bench/runs/)"
    )
    args = parser.parse_args(argv)
    settings = QUICK if args.quick else DEFAULT
    results = []
    differs = 0
    for section, title, make in TASKS:
        if args.only not in title:
            continue
        want, runs, *rest = make()
        checks = rest[0] if rest else {}
        print(f"\n{title}", flush=True)
        own = measure(runs["qor_numpy"], settings).median
        print(f"  {'qor_numpy':28s} {own * 1e3:10.3f} ms")
        peers = {}
        for name, run in runs.items():
            if name == "qor_numpy":
                continue
            try:
                result = run()
            except Exception as e:  # a peer that cannot do the task is reported, not timed
                print(f"  {name:28s} failed: {type(e).__name__}: {str(e)[:60]}")
                peers[name] = None
                continue
            if name in checks and not agrees(checks[name], result, want):
                # A recipe that computes something else is not timed.
                print(f"  {name:28s} DIFFERS from qor_numpy's result: not timed")
                peers[name] = DIFFERS
                differs += 1
                continue
            peer = measure(run, settings).median
            peers[name] = peer
            print(f"  {name:28s} {peer * 1e3:10.3f} ms   ratio {peer / own:7.3f}", flush=True)
        results.append((section, title, own, peers))
    if args.summary:
        print()
        print_machine()
        print_summary(results)
    return 1 if differs else 0


if __name__ == "__main__":
    start = time.perf_counter()
    status = main()
    print(f"\n{time.perf_counter() - start:.1f} s")
    sys.exit(status)
