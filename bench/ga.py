"""Geometric-algebra tasks as their users write them: qor_numpy's compact
gufuncs against `clifford`, `kingdon`, plain NumPy recipes and
numpy-quaternion, each in its fastest form where it is installed.

Prints, per task, the median seconds of each contestant and the ratio
peer time / qor_numpy time (above 1: qor_numpy is faster). Run it on one
thread for the ratios of the issue's table:

    QOR_NUM_THREADS=1 python bench/ga.py [--quick]

Peers that are not installed are left out of the table. The peers' results
are not compared here (each has a layout of its own); the tests hold
qor_numpy's bits.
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
    clifford_run = clifford_sandwich_points((0, 3, 1), 0, pga, motor, pts)
    if clifford_run is not None:
        runs["clifford"] = clifford_run
    return want, runs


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
    return want, runs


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
        ks = kalg.vector(**{f"e{i + 1}": sphere[i] for i in range(5)})

        def kingdon_run():
            x = cga.up(pts)
            y = ks >> kalg.vector(**{f"e{i + 1}": x[:, i] for i in range(5)})
            w = y.e5 - y.e4
            return np.stack([y.e1 / w, y.e2 / w, y.e3 / w], axis=-1)

        runs["kingdon"] = kingdon_run
    return want, runs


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
    return want, runs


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
    return want, runs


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
    return want, runs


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
    return want, runs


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
    return want, runs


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
    print("fastest NumPy recipe of the task. The peers' results are not compared with qor_numpy's here.")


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
                if p and (p not in best or seconds is not None and (best[p][1] is None or seconds < best[p][1])):
                    best[p] = (name, seconds)
            cells = [task, fmt_time(own)]
            for p in PEERS:
                name, seconds = best.get(p, (None, None))
                if name is None:
                    cells += ["-", "-"]
                elif seconds is None:
                    cells += ["failed", "-"]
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
    for section, title, make in TASKS:
        if args.only not in title:
            continue
        _, runs = make()
        print(f"\n{title}", flush=True)
        own = measure(runs["qor_numpy"], settings).median
        print(f"  {'qor_numpy':28s} {own * 1e3:10.3f} ms")
        peers = {}
        for name, run in runs.items():
            if name == "qor_numpy":
                continue
            try:
                run()
            except Exception as e:  # a peer that cannot do the task is reported, not timed
                print(f"  {name:28s} failed: {type(e).__name__}: {str(e)[:60]}")
                peers[name] = None
                continue
            peer = measure(run, settings).median
            peers[name] = peer
            print(f"  {name:28s} {peer * 1e3:10.3f} ms   ratio {peer / own:7.3f}", flush=True)
        results.append((section, title, own, peers))
    if args.summary:
        print()
        print_machine()
        print_summary(results)
    return 0


if __name__ == "__main__":
    start = time.perf_counter()
    status = main()
    print(f"\n{time.perf_counter() - start:.1f} s")
    sys.exit(status)
