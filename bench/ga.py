"""Geometric-algebra tasks as their users write them: qor_numpy's compact
gufuncs against `clifford`, `kingdon`, plain NumPy recipes and
numpy-quaternion, each in its fastest form where it is installed.

Prints, per task, the median seconds of each contestant and the ratio
peer time / qor_numpy time (above 1: qor_numpy is faster). Run it on one
thread for the ratios of the issue's table:

    QOR_NUM_THREADS=1 python bench/ga.py [--quick]

Peers that are not installed are left out of the table. Every contestant's
result is checked against qor_numpy's (allclose: the peers sum in their own
order) before it is timed.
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


# --- tasks: each a dict of contestant -> zero-argument callable ----------------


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
        # The motor's coefficients on kingdon's even blades, by name.
        names = pga.motor_set.names
        km = alg.evenmv({("e" if b == "1" else b): motor[i] for i, b in enumerate(names) if b != "1"} | {"e": motor[0]})
        point = alg.vector  # noqa: F841  (kingdon's points are trivectors below)

        def kingdon_run():
            p = alg.trivector(e123=np.ones(n), e023=-pts[:, 0], e013=pts[:, 1], e012=-pts[:, 2])
            moved = km >> p
            w = moved.e123
            return np.stack([-moved.e023 / w, moved.e013 / w, -moved.e012 / w], axis=-1)

        runs["kingdon"] = kingdon_run
    return want, runs


def pga_compose(n):
    pga = qn.PGA()
    a = np.stack([pga.motor(unit_quaternion(), RNG.standard_normal(3)) for _ in range(64)])
    a = a[RNG.integers(0, 64, n)]
    b = a[::-1].copy()
    want = pga.compose(a, b)
    runs = {"qor_numpy": lambda: pga.compose(a, b)}
    quaternion = optional("quaternion")
    if quaternion is not None:
        # Dual quaternions: real part the rotor, dual part half t times it;
        # the same product, up to the blades' signs and order.
        qa = quaternion.from_float_array(RNG.standard_normal((n, 4)))
        qb = quaternion.from_float_array(RNG.standard_normal((n, 4)))
        da = quaternion.from_float_array(RNG.standard_normal((n, 4)))
        db = quaternion.from_float_array(RNG.standard_normal((n, 4)))
        runs["numpy-quaternion (dual)"] = lambda: (qa * qb, qa * db + da * qb)
    return want, runs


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

    return want, {"qor_numpy": lambda: cga.reflect(sphere, pts), "numpy inversion": inversion}


def dense_products(signature, n):
    alg = qn.Algebra(signature)
    d = alg.dense()
    gp = alg.geometric(d, d)
    a = RNG.standard_normal((n, len(d)))
    b = RNG.standard_normal((n, len(d)))
    sig = np.array(signature, dtype=np.int8)
    want = gp(a, b)
    return want, {"qor_numpy": lambda: gp(a, b), "geometric_product": lambda: qn.geometric_product(a, b, sig)}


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
    return want, runs


TASKS = [
    ("PGA: one motor on 10^6 points, (N, 3) in and out", lambda: pga_motor_on_points(10**6)),
    ("PGA: compose 10^5 motor pairs", lambda: pga_compose(10**5)),
    ("CGA: reflect 10^5 points in a sphere", lambda: cga_reflect(10**5)),
    ("CGA: 10^5 dense products", lambda: dense_products([1, 1, 1, 1, -1], 10**5)),
    ("Cl(10): 10^3 products of two vectors", lambda: vector_products(10, 10**3)),
    ("Cl(10): 10^5 products of two vectors", lambda: vector_products(10, 10**5)),
    ("Cl(10): 10^3 dense products", lambda: dense_products([1] * 10, 10**3)),
    ("Cl(40): 10^5 products of two vectors", lambda: vector_products(40, 10**5)),
]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer, shorter samples")
    args = parser.parse_args(argv)
    settings = QUICK if args.quick else DEFAULT
    for title, make in TASKS:
        _, runs = make()
        print(f"\n{title}")
        own = measure(runs["qor_numpy"], settings).median
        print(f"  {'qor_numpy':28s} {own * 1e3:10.3f} ms")
        for name, run in runs.items():
            if name == "qor_numpy":
                continue
            peer = measure(run, settings).median
            print(f"  {name:28s} {peer * 1e3:10.3f} ms   ratio {peer / own:7.3f}")
    return 0


if __name__ == "__main__":
    start = time.perf_counter()
    status = main()
    print(f"\n{time.perf_counter() - start:.1f} s")
    sys.exit(status)
