"""The geometric-algebra operations against kingdon and clifford, where they
are installed (the `bench` group; not test dependencies): values on the
peers' conventions, converted to this module's layouts, never loosened.
Both peers key a blade by its generators in increasing order, which is this
module's bitmask (the first generator the lowest bit)."""

import functools
import math

import pytest

np = pytest.importorskip("numpy")
qn = pytest.importorskip("qor_numpy")

PGA, PGA2, CGA, CL3 = qn.PGA(), qn.PGA(2), qn.CGA(), qn.Algebra([1, 1, 1])
ROWS = 8


@functools.cache
def kingdon_algebra(name):
    kingdon = pytest.importorskip("kingdon")
    return kingdon.Algebra(*{"cl3": (3, 0, 0), "pga": (3, 0, 1), "pga2": (2, 0, 1), "cga": (4, 1, 0)}[name])


def to_kingdon(name, layout, values):
    return kingdon_algebra(name).multivector(values=[float(v) for v in values], keys=tuple(layout.bits))


def from_kingdon(mv, layout):
    if not hasattr(mv, "keys"):
        return [float(mv)] + [0.0] * (len(layout) - 1)
    have = dict(zip(mv.keys(), mv.values()))
    # Nothing off the layout: the set holds every blade the peer's value reaches.
    assert all(abs(float(have[b])) <= 1e-12 for b in set(have) - set(layout.bits))
    return [float(have.get(b, 0.0)) for b in layout.bits]


@functools.cache
def g3c():
    return pytest.importorskip("clifford.g3c")


def clifford_index(bit):
    tup = tuple(i + 1 for i in range(5) if bit >> i & 1)
    return g3c().layout.bladeTupList.index(tup)


def to_clifford(layout, values):
    full = np.zeros(32)
    for bit, v in zip(layout.bits, values):
        full[clifford_index(bit)] = v
    return g3c().layout.MultiVector(full)


def from_clifford(mv, layout):
    value = np.asarray(mv.value)
    # Nothing off the layout: the set holds every blade the peer's value reaches.
    off = [value[i] for i in range(32) if g3c().layout.bladeTupList[i] not in
           {tuple(j + 1 for j in range(5) if b >> j & 1) for b in layout.bits}]
    assert np.allclose(off, 0.0, rtol=0, atol=1e-12)
    return [float(value[clifford_index(b)]) for b in layout.bits]


def c_vec(x):
    e = g3c()
    return float(x[0]) * e.e1 + float(x[1]) * e.e2 + float(x[2]) * e.e3


def unit_quaternions(rng, n):
    q = rng.normal(size=(n, 4))
    return q / np.linalg.norm(q, axis=1, keepdims=True)


def drifted_rotors(rng, n=ROWS):
    return unit_quaternions(rng, n) * rng.uniform(0.5, 2.0, (n, 1))


# --- the table ------------------------------------------------------------------
# Each case: rng -> (ours, theirs), two (ROWS, k) arrays on the same layout, and
# the absolute tolerance of the comparison (the peers' own rounding and, for
# clifford's exp, its series).


def kingdon_unary(name, alg, layout, method, values):
    def case(rng):
        x = values(rng)
        ours = getattr(alg, method)(layout)
        out = ours.output
        theirs = [from_kingdon(getattr(to_kingdon(name, layout, row), PEER_NAMES[method])(), out) for row in x]
        return ours(x), np.array(theirs)

    return case


PEER_NAMES = {"norm": "norm", "normalize": "normalized", "inverse": "inv", "exp": "exp", "norm_squared": "normsq"}


def random_full(alg, scale=1.0):
    return lambda rng: rng.uniform(-1, 1, (ROWS, len(alg.all()))) * scale


def simple_bivectors(rng, alg):
    # a ∧ b of random vectors: bivectors that square to a scalar, which kingdon's exp takes.
    v = alg.vectors()
    return alg.outer(v, v, into=alg.blades(grades=2))(rng.normal(size=(ROWS, alg.n)), rng.normal(size=(ROWS, alg.n)))


def cga_bivectors(rng):
    # Small enough for clifford's exp, a series to order 15, to be exact in float64.
    return rng.normal(size=(ROWS, len(CGA.pair_set))) * 0.1


def case_inverse_cga(layout):
    # clifford's inv() of general CGA multivectors (kingdon's builds its formula symbolically, slowly).
    def case(rng):
        x = rng.uniform(-1, 1, (ROWS, len(layout)))
        inv = CGA.inverse(layout)
        return inv(x), np.array([from_clifford(to_clifford(layout, row).inv(), inv.output) for row in x])

    return case


def case_exp_cga(rng):
    # clifford's exp of a general CGA bivector (kingdon's takes simple ones only).
    b = cga_bivectors(rng)
    e = CGA.exp(CGA.pair_set)
    return e(b), np.array([from_clifford(to_clifford(CGA.pair_set, row).exp(), e.output) for row in b])


def case_log_cga(rng):
    # log of clifford's exp of small bivectors: the bivectors back (principal branch).
    b = cga_bivectors(rng)
    rotors = np.array([from_clifford(to_clifford(CGA.pair_set, row).exp(), CGA.motor_set) for row in b])
    return CGA.log(CGA.motor_set)(rotors), b


def case_log_pga(rng):
    # log of kingdon's exp(a e12) exp(s e03), a screw of commuting parts: a e12 + s e03.
    biv = PGA.blades(grades=2)
    ours, theirs = [], []
    for angle, shift in rng.uniform(-1.2, 1.2, (ROWS, 2)):
        rot = to_kingdon("pga", PGA.blades(["e12"]), [angle]).exp()
        slide = to_kingdon("pga", PGA.blades(["e03"]), [shift]).exp()
        ours.append(from_kingdon(rot * slide, PGA.motor_set))
        theirs.append(biv.array({"e12": angle, "e03": shift}))
    return PGA.log(PGA.motor_set)(np.array(ours)), np.array(theirs)


def case_join(name, model):
    def case(rng):
        dim = 3 if model is PGA else 2
        p, q = model.points(rng.uniform(-3, 3, (ROWS, dim))), model.points(rng.uniform(-3, 3, (ROWS, dim)))
        theirs = [from_kingdon(to_kingdon(name, model.point_set, a) & to_kingdon(name, model.point_set, b),
                               model.line_set) for a, b in zip(p, q)]
        return model.join(p, q), np.array(theirs)

    return case


def case_dual_pga2(rng):
    full = PGA2.all()
    x = rng.uniform(-1, 1, (ROWS, len(full)))
    theirs = [from_kingdon(to_kingdon("pga2", full, row).dual(), full) for row in x]
    return PGA2.dual(full, full)(x), np.array(theirs)


def points3(rng):
    return rng.uniform(-3, 3, (ROWS, 3))


def case_cga_objects(what, count, infinity):
    def case(rng):
        xs = [points3(rng) for _ in range(count)]
        ours = getattr(CGA, what)(*xs)
        layout = {2: CGA.pair_set, 3: CGA.circle_set, 4: CGA.plane_set}[count + infinity]
        theirs = []
        for rows in zip(*xs):
            mv = g3c().up(c_vec(rows[0]))
            for r in rows[1:]:
                mv = mv ^ g3c().up(c_vec(r))
            if infinity:
                mv = mv ^ g3c().einf
            theirs.append(from_clifford(mv, layout))
        return ours, np.array(theirs)

    return case


def clifford_tools():
    return pytest.importorskip("clifford.tools.g3c")


def case_translator(rng):
    t = points3(rng)
    theirs = [from_clifford(clifford_tools().generate_translation_rotor(c_vec(row)), CGA.motor_set) for row in t]
    return CGA.translator(t), np.array(theirs)


def case_rotor(rng):
    # A right-handed turn about z is clifford's rotation from e1 towards e2.
    angle = rng.uniform(-3, 3, ROWS)
    e = g3c()
    theirs = [from_clifford(clifford_tools().generate_rotation_rotor(a, e.e1, e.e2), CGA.motor_set) for a in angle]
    return CGA.rotor(axis=[0.0, 0.0, 1.0], angle=angle), np.array(theirs)


def case_dilator(rng):
    s = rng.uniform(0.2, 5.0, ROWS)
    theirs = [from_clifford(clifford_tools().generate_dilation_rotor(v), CGA.motor_set) for v in s]
    return CGA.dilator(s), np.array(theirs)


def case_motor(rng):
    angle, t = rng.uniform(-3, 3, ROWS), points3(rng)
    e, tools = g3c(), clifford_tools()
    theirs = [from_clifford(tools.generate_translation_rotor(c_vec(b)) * tools.generate_rotation_rotor(a, e.e1, e.e2),
                            CGA.motor_set) for a, b in zip(angle, t)]
    return CGA.motor(axis=[0.0, 0.0, 1.0], angle=angle, translation=t), np.array(theirs)


def case_distance(rng):
    a, b = points3(rng), points3(rng)
    e = g3c()
    theirs = [[math.sqrt(-2.0 * float((e.up(c_vec(x)) | e.up(c_vec(y)))[()]))] for x, y in zip(a, b)]
    return CGA.distance(a, b)[:, None], np.array(theirs)


def versors(rng, kind):
    if kind == "motor":
        return CGA.compose(CGA.motor(unit_quaternions(rng, ROWS), points3(rng)), CGA.dilator(rng.uniform(0.5, 2, ROWS)))
    if kind == "sphere":
        return CGA.sphere(points3(rng), rng.uniform(0.5, 2, ROWS))
    # A plane n·x = d as the vector n + d e_inf.
    n = rng.normal(size=(ROWS, 3))
    return np.concatenate([n, rng.uniform(-2, 2, (ROWS, 1)) * np.ones((1, 2))], axis=1)


def case_apply(kind):
    def case(rng):
        v, x = versors(rng, kind), points3(rng)
        layout = CGA.motor_set if kind == "motor" else CGA.vector_set
        e = g3c()
        theirs = []
        for row, p in zip(v, x):
            cv = to_clifford(layout, row)
            theirs.append(from_clifford(e.down(cv * e.up(c_vec(p)) * ~cv), CGA.blades(["e1", "e2", "e3"])))
        return CGA.apply(v, x), np.array(theirs)

    return case


OBJECTS = {
    "point": (CGA.vector_set, lambda rng: CGA.up(points3(rng))),
    "pair": (CGA.pair_set, lambda rng: CGA.point_pair(points3(rng), points3(rng))),
    "circle": (CGA.circle_set, lambda rng: CGA.circle(points3(rng), points3(rng), points3(rng))),
    "plane": (CGA.plane_set, lambda rng: CGA.plane(points3(rng), points3(rng), points3(rng))),
    "sphere": (CGA.vector_set, lambda rng: CGA.sphere(points3(rng), rng.uniform(0.5, 2, ROWS))),
}


def case_transform(peer, kind, obj):
    # clifford: V X ~V / <V ~V>, X's grade involution X̂ for an odd V; kingdon:
    # V >> X, (-1)^(kl) V X V⁻¹ for a k-versor V and an l-blade X.
    def case(rng):
        layout, make = OBJECTS[obj]
        v, x = versors(rng, kind), make(rng)
        v_set = CGA.motor_set if kind == "motor" else CGA.vector_set
        ours = CGA.transform(v_set, layout, into=layout)
        theirs = []
        for vr, xr in zip(v, x):
            if peer == "clifford":
                cv, cx = to_clifford(v_set, vr), to_clifford(layout, xr)
                twisted = cx if kind == "motor" else cx.gradeInvol()
                theirs.append(from_clifford(cv * twisted * ~cv / float((cv * ~cv)[()]), layout))
            else:
                # kingdon's >> takes a versor scaled to V ~V = 1 (each here has V ~V > 0).
                kv, kx = to_kingdon("cga", v_set, vr), to_kingdon("cga", layout, xr)
                kv = kv / math.sqrt(float((kv * ~kv).grade(0).e))
                theirs.append(from_kingdon(kv >> kx, layout))
        return ours(v, x), np.array(theirs)

    return case


CASES = [
    pytest.param(kingdon_unary("cl3", CL3, CL3.even(), "norm", drifted_rotors), 1e-14, id="norm-cl3-rotor"),
    pytest.param(kingdon_unary("cl3", CL3, CL3.even(), "norm_squared", drifted_rotors), 1e-13,
                 id="norm_squared-cl3-rotor"),
    pytest.param(kingdon_unary("cl3", CL3, CL3.even(), "normalize", drifted_rotors), 1e-15, id="normalize-cl3-rotor"),
    pytest.param(kingdon_unary("cga", CGA, CGA.vector_set, "norm",
                               lambda rng: CGA.sphere(points3(rng), rng.uniform(0.5, 2, ROWS))), 1e-13,
                 id="norm-cga-sphere"),
    pytest.param(kingdon_unary("cl3", CL3, CL3.all(), "inverse", random_full(CL3)), 1e-10, id="inverse-cl3-all"),
    pytest.param(kingdon_unary("pga2", PGA2, PGA2.all(), "inverse", random_full(PGA2)), 1e-10, id="inverse-pga2-all"),
    pytest.param(case_inverse_cga(CGA.all()), 1e-9, id="inverse-cga-all"),
    pytest.param(case_inverse_cga(CGA.motor_set), 1e-9, id="inverse-cga-even"),
    pytest.param(kingdon_unary("cl3", CL3, CL3.blades(grades=2), "exp", lambda rng: simple_bivectors(rng, CL3)), 1e-14,
                 id="exp-cl3"),
    pytest.param(kingdon_unary("pga2", PGA2, PGA2.blades(grades=2), "exp", lambda rng: simple_bivectors(rng, PGA2)),
                 1e-14, id="exp-pga2"),
    pytest.param(case_exp_cga, 1e-12, id="exp-cga-clifford"),
    pytest.param(case_log_cga, 1e-12, id="log-cga-clifford"),
    pytest.param(case_log_pga, 1e-13, id="log-pga-kingdon"),
    pytest.param(case_join("pga", PGA), 1e-13, id="join-pga"),
    pytest.param(case_join("pga2", PGA2), 1e-13, id="join-pga2"),
    pytest.param(case_dual_pga2, 0.0, id="dual-pga2"),
    pytest.param(case_cga_objects("point_pair", 2, False), 1e-12, id="point_pair"),
    pytest.param(case_cga_objects("circle", 3, False), 1e-11, id="circle"),
    pytest.param(case_cga_objects("line", 2, True), 1e-12, id="line"),
    pytest.param(case_cga_objects("plane", 3, True), 1e-11, id="plane"),
    pytest.param(case_translator, 0.0, id="translator"),
    pytest.param(case_rotor, 1e-15, id="rotor"),
    pytest.param(case_dilator, 1e-14, id="dilator"),
    pytest.param(case_motor, 1e-14, id="motor"),
    pytest.param(case_distance, 1e-12, id="distance"),
    *(pytest.param(case_apply(kind), 1e-11, id=f"apply-{kind}") for kind in ("motor", "sphere", "plane")),
    *(
        pytest.param(case_transform(peer, kind, obj), 1e-10, id=f"transform-{peer}-{kind}-{obj}")
        for peer in ("clifford", "kingdon")
        for kind in ("motor", "sphere", "plane")
        for obj in OBJECTS
    ),
]


@pytest.mark.parametrize(("case", "atol"), CASES)
def test_values_agree_with_the_peers(case, atol):
    rng = np.random.default_rng(17)
    with np.errstate(all="raise"):
        ours, theirs = case(rng)
    ours = np.asarray(ours, dtype=np.float64)
    assert ours.shape == theirs.shape
    assert np.isfinite(ours).all()
    np.testing.assert_allclose(ours, theirs, rtol=0, atol=atol * max(1.0, float(np.abs(theirs).max())))
