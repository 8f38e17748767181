"""A tour of qor_spectral_core: every function on inputs that mean something.

python examples/tour.py                    # a few seconds
python examples/tour.py --plot out/phi.png # also draws Φ trajectories (matplotlib)
python examples/tour.py --chart out/t.png  # and the timing table as a bar chart

`make demo` runs it in out/ (git-ignored), so relative paths land there.
It needs nothing but the installed package: a copy of this one file runs
anywhere, and only leaves out the timings of the Python model, which lives
in the source tree's tests/.
"""

from __future__ import annotations

import argparse
import itertools
import math
import sys
import time
from pathlib import Path

import qor_spectral_core as q


# The pure-Python model of every function that the tests hold the module to
# (the same reads, zero skips and order of operations, one Python float
# operation per rounding), imported by name from tests/ as the tests, the
# bench and the fuzzer import it. It lives in the source tree, not in the
# wheel: a copy of this file run on its own has none (None).
_TESTS = Path(__file__).resolve().parents[1] / "tests"
if (_TESTS / "reference.py").is_file():
    sys.path.insert(0, str(_TESTS))
    import reference as model  # noqa: E402
else:
    model = None

BASIS = ["1"] + [f"e{i}" for i in range(1, 8)]


def pip_install(requirement: str) -> str:
    """The command that installs a requirement for this very interpreter (a
    bare `pip` on PATH may belong to another)."""
    return f"{sys.executable} -m pip install '{requirement}'"


def output_path(path: str) -> Path:
    """Where a picture goes, its folder created if need be."""
    out = Path(path).resolve()
    out.parent.mkdir(parents=True, exist_ok=True)
    return out


def heading(title: str) -> None:
    print(f"\n== {title}")


def unit(i: int) -> list[float]:
    v = [0.0] * 8
    v[i] = 1.0
    return v


def signed_sum(coefficients, names) -> str:
    """Non-zero terms as a signed sum, e.g. '-e6' or '2 + 3 e1'; the name
    "1" stands for the scalar unit."""
    terms = []
    for c, name in zip(coefficients, names):
        if c == 0.0:
            continue
        mag = abs(c)
        if name == "1":
            body = f"{mag:g}"
        else:
            body = name if mag == 1.0 else f"{mag:g} {name}"
        terms.append(("-" if c < 0 else "+", body))
    if not terms:
        return "0"
    first_sign, first = terms[0]
    text = ("-" if first_sign == "-" else "") + first
    return text + "".join(f" {s} {t}" for s, t in terms[1:])


def octonion_text(v: list[float]) -> str:
    return signed_sum(v, BASIS)


def octonions() -> None:
    heading("Octonions: octonion_mul, octonion_mul_n, octonion_norm_n")
    e1, e2, e3 = unit(1), unit(2), unit(3)
    print(f"e1 * e2 = {octonion_text(q.octonion_mul(e1, e2))}")
    print(f"e2 * e1 = {octonion_text(q.octonion_mul(e2, e1))}   (anti-commuting units)")
    left = q.octonion_mul(q.octonion_mul(e1, e2), e3)
    right = q.octonion_mul(e1, q.octonion_mul(e2, e3))
    print(f"(e1 * e2) * e3 = {octonion_text(left)}")
    print(f"e1 * (e2 * e3) = {octonion_text(right)}   (not associative)")

    # A batch: every unit squared is -1, and the norm is multiplicative,
    # |ab| = |a| |b|, as in any composition algebra.
    squares = q.octonion_mul_n([unit(i) for i in range(1, 8)], [unit(i) for i in range(1, 8)])
    print("e_i * e_i for i = 1..7:", ", ".join(octonion_text(s) for s in squares))
    a = [1.0, 2.0, 0.0, -1.0, 0.5, 0.0, 3.0, 1.0]
    b = [0.0, 1.0, -2.0, 0.0, 1.0, 4.0, 0.0, -0.5]
    (ab,) = q.octonion_mul_n([a], [b])
    na, nb, nab = q.octonion_norm_n([a, b, ab])
    print(f"a = {octonion_text(a)}")
    print(f"b = {octonion_text(b)}")
    print(f"ab = {octonion_text(ab)}")
    print(f"|a| |b| = {na * nb!r}, |ab| = {nab!r}")
    print(f"octonion_norm_n takes any length: |(3, 4)| = {q.octonion_norm_n([[3.0, 4.0]])[0]}")


# Cl(4,1): three Euclidean generators g0, g1, g2 and a pair g3 (+1), g4 (-1).
# The conformal model's point at infinity and origin are the null vectors
# e_inf = g3 + g4 and e_o = (g4 - g3) / 2, with e_inf . e_o = -1.
CGA = [1, 1, 1, 1, -1]
G3, G4 = 1 << 3, 1 << 4


def cga_point(x: float, y: float, z: float) -> list[float]:
    """x + |x|^2/2 e_inf + e_o, as 32 coefficients indexed by blade bitmask."""
    v = [0.0] * 32
    v[1], v[2], v[4] = x, y, z
    half_sq = (x * x + y * y + z * z) / 2
    v[G3] = half_sq - 0.5
    v[G4] = half_sq + 0.5
    return v


def blade_name(mask: int) -> str:
    """The blade of a bitmask index: its generators in increasing order."""
    return "".join(f"g{m}" for m in range(5) if mask >> m & 1) or "1"


def multivector_text(v: list[float]) -> str:
    return signed_sum(v, [blade_name(m) for m in range(len(v))])


def clifford() -> None:
    heading("Clifford algebra Cl(4,1): geometric_product_n")
    u = [0.0] * 32
    u[1], u[2] = 1.0, 2.0  # g0 + 2 g1
    v = [0.0] * 32
    v[1], v[2] = 3.0, -1.0  # 3 g0 - g1
    (uv,) = q.geometric_product_n([u], [v], CGA)
    print(f"(g0 + 2 g1)(3 g0 - g1) = {multivector_text(uv)}")
    print("   a scalar (the inner product, 3 - 2) plus a bivector (the outer product)")

    p, r = (1.0, 2.0, 3.0), (4.0, 6.0, 3.0)
    P, R = cga_point(*p), cga_point(*r)
    PP, PR = q.geometric_product_n([P, P], [P, R], CGA)
    d2 = sum((a - b) ** 2 for a, b in zip(p, r))
    print(f"points P = {p}, R = {r} as null vectors of the conformal model:")
    print(f"   scalar part of P P = {PP[0]!r}   (a point is a null vector)")
    print(f"   scalar part of P R = {PR[0]!r} = -|P - R|^2 / 2 = {-d2 / 2!r}")


def spectral() -> None:
    heading("Spectral flow Φ: spectral_flow_step, spectral_flow_n, spectral_flow_batch")
    print("Φ(x, y) = (b, exp(a) - ln(b)) with a = x (ln x above 709.78)")
    print("          and b = y (|y|, at least 1e-300, if y <= 0)")
    print(f"spectral_flow_step(0.0, 1.0) = {q.spectral_flow_step(0.0, 1.0)}")
    print(f"spectral_flow_step(0.0, 0.0) = {q.spectral_flow_step(0.0, 0.0)}   (y <= 0: b = 1e-300)")
    print("spectral_flow_n(0.0, 1.0, 8):")
    for k, (x, y) in enumerate(q.spectral_flow_n(0.0, 1.0, 8)):
        print(f"   {k}: x = {x:<22.17g} y = {y:.17g}")
    starts = [(0.0, 1.0), (0.5, -2.0), (1000.0, 1.0)]
    ends = [traj[-1] for traj in q.spectral_flow_batch(starts, 20)]
    for s, e in zip(starts, ends):
        print(f"   batch: from {s} after 20 steps: ({e[0]:.6g}, {e[1]:.6g})")
    assert q.spectral_flow_batch(starts[:1], 8)[0] == q.spectral_flow_n(0.0, 1.0, 8)


def e8_roots() -> list[list[float]]:
    """The 240 minimal vectors: (±1, ±1, 0^6) in any positions, and
    (±1/2)^8 with an even number of minus signs."""
    roots = []
    for i, j in itertools.combinations(range(8), 2):
        for si, sj in itertools.product((1.0, -1.0), repeat=2):
            v = [0.0] * 8
            v[i], v[j] = si, sj
            roots.append(v)
    for signs in itertools.product((0.5, -0.5), repeat=8):
        if sum(s < 0 for s in signs) % 2 == 0:
            roots.append(list(signs))
    return roots


def lattices() -> None:
    heading("Lattices: e8_min_norm_squared, leech_min_norm_squared, e8_norms_squared_n")
    print(f"e8_min_norm_squared() = {q.e8_min_norm_squared()}")
    print(f"leech_min_norm_squared() = {q.leech_min_norm_squared()}")
    samples = [
        [1.0, 1.0, 0, 0, 0, 0, 0, 0],
        [0.5] * 8,
        [1.0, -1.0, 0, 0, 0, 0, 0, 0],
        [2.0] + [0.0] * 7,
    ]
    for v, n in zip(samples, q.e8_norms_squared_n(samples)):
        print(f"   |{v}|^2 = {n}")
    roots = e8_roots()
    norms = q.e8_norms_squared_n(roots)
    print(f"all {len(roots)} E8 roots have |v|^2 = {sorted(set(norms))}")
    # Leech minimal vectors in the usual integer coordinates, scaled by 1/sqrt(8):
    # (4, 4, 0^22), (2^8 on an octad, 0^16) and (-3, 1^23).
    leech = [[4.0, 4.0] + [0.0] * 22, [2.0] * 8 + [0.0] * 16, [-3.0] + [1.0] * 23]
    scaled = [n / 8 for n in q.e8_norms_squared_n(leech)]
    print(f"three Leech minimal vectors (24 coordinates, / sqrt 8): |v|^2 = {scaled}")


def add() -> None:
    heading("add_n")
    print(f"add_n([1, 2, 3], [10, 20, 30]) = {q.add_n([1, 2, 3], [10, 20, 30])}")
    print(
        f"add_n([1.0, 2.0, 3.0], [0.5]) = {q.add_n([1.0, 2.0, 3.0], [0.5])}   (the shorter length)"
    )
    print(
        f"add_n([-0.0, inf, 1e308], [-0.0, -inf, 1e308]) = "
        f"{q.add_n([-0.0, math.inf, 1e308], [-0.0, -math.inf, 1e308])}"
    )


def arrays() -> None:
    """qor_numpy: the same products as NumPy ufuncs, over whole arrays."""
    try:
        import numpy as np
        import qor_numpy as qn
    except ImportError:
        heading(f"NumPy arrays: NumPy is not installed ({pip_install('numpy>=2.1')})")
        return
    heading("NumPy arrays: qor_numpy.octonion_mul and octonion_norm broadcast like any ufunc")
    units = np.eye(8)
    table = qn.octonion_mul(units[:, None, :], units[None, :, :])  # e_i * e_j for every i, j
    print(f"qn.octonion_mul(E[:, None], E[None, :]) -> shape {table.shape}; row e1:")
    print("   " + ", ".join(f"e1 e{j} = {octonion_text(table[1, j].tolist())}" for j in range(8)))
    assert table[3, 5].tolist() == q.octonion_mul(unit(3), unit(5))  # the list API's bits
    a, b = np.random.default_rng(8).standard_normal((2, 100_000, 8))
    ratio = qn.octonion_norm(qn.octonion_mul(a, b)) / (qn.octonion_norm(a) * qn.octonion_norm(b))
    low, high = float(ratio.min()), float(ratio.max())
    print(f"|ab| / (|a| |b|) over {len(a):,} random pairs: {low!r} to {high!r}")


def fault() -> None:
    heading("FaultException: an internal failure, reported on stderr and raised")
    print("octonion_mul([1.0, 2.0, 3.0], e0): the module reports on standard error ...")
    sys.stdout.flush()
    try:
        try:
            q.octonion_mul([1.0, 2.0, 3.0], unit(0))  # a 3-component octonion
        except Exception:  # FaultException is not an Exception
            print("not reached")
    except BaseException as e:  # what arrives, whatever it is
        sys.stderr.flush()
        name = f"{type(e).__module__}.{type(e).__qualname__}"
        print(f"... and raises; `except BaseException` caught {name}: {e}")
        print(f"   args = {e.args!r}")
        print(f"   bases: {' -> '.join(c.__name__ for c in type(e).__mro__)}")
    print("the next call works as usual:", octonion_text(q.octonion_mul(unit(1), unit(2))))


def best_of(fn, repeats: int = 3) -> float:
    best = math.inf
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def timings() -> list[tuple[str, float, float | None]]:
    """Each row: its label, the module's time and the model's (None without
    the model)."""
    heading("A few timings (best of 3; the module on all its threads)")
    n = 100_000
    a = [i * 0.5 for i in range(n)]
    b = [1.0 - i for i in range(n)]
    pairs = 5_000
    A = [[(i + j) % 7 - 3.0 for j in range(8)] for i in range(pairs)]
    B = [[(i * j) % 5 - 2.0 for j in range(8)] for i in range(pairs)]
    starts = [(0.1 * i, 1.0 + 0.1 * i) for i in range(100)]
    P = [cga_point(i * 0.01, 1.0, -i * 0.02) for i in range(2_000)]
    if model is not None:
        assert q.octonion_mul_n(A[:50], B[:50]) == model.octonion_mul_n(A[:50], B[:50])
        assert q.spectral_flow_batch(starts[:3], 50) == model.spectral_flow_batch(starts[:3], 50)
        assert q.geometric_product_n(P[:20], P[-20:], CGA) == model.geometric_product_n(
            P[:20], P[-20:], CGA
        )
    rows = [
        (f"add_n, {n:,} floats", lambda: q.add_n(a, b), lambda: model.add_n(a, b)),
        (
            f"octonion_mul_n, {pairs:,} pairs",
            lambda: q.octonion_mul_n(A, B),
            lambda: model.octonion_mul_n(A, B),
        ),
        (
            "spectral_flow_batch, 100 x 1,000 steps",
            lambda: q.spectral_flow_batch(starts, 1_000),
            lambda: model.spectral_flow_batch(starts, 1_000),
        ),
        (
            f"geometric_product_n Cl(4,1), {len(P):,} points",
            lambda: q.geometric_product_n(P, P, CGA),
            lambda: model.geometric_product_n(P, P, CGA),
        ),
    ]
    if model is None:
        print("(no Python model to compare with: tests/reference.py is not beside this file)")
        print(f"{'':42} {'module':>10}")
    else:
        print(f"{'':42} {'module':>10} {'Python model':>13} {'ratio':>7}")
    measured = []
    for label, mod, py in rows:
        tm = best_of(mod)
        if model is None:
            print(f"{label:42} {tm * 1e3:7.2f} ms")
            measured.append((label, tm, None))
            continue
        tp = best_of(py)
        print(f"{label:42} {tm * 1e3:7.2f} ms {tp * 1e3:10.2f} ms {tp / tm:6.1f}x")
        measured.append((label, tm, tp))
    return measured


def chart(path: str, measured: list[tuple[str, float, float | None]]) -> None:
    """The timing table as a bar chart: module and its Python model, in ms."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import matplotlib.ticker
    except ImportError:
        print(f"\n--chart: matplotlib is not installed; {path} not written ({pip_install('matplotlib')})")
        return
    labels = [m[0] for m in measured]
    ys = range(len(measured))
    fig, ax = plt.subplots(figsize=(9, 0.6 * len(measured) + 1.5))
    ax.barh([y + 0.2 for y in ys], [m[1] * 1e3 for m in measured], 0.4, label="qor_spectral_core")
    if model is not None:
        ax.barh(
            [y - 0.2 for y in ys],
            [m[2] * 1e3 for m in measured],
            0.4,
            label="Python model (tests/reference.py)",
        )
    ax.set_yticks(list(ys), labels)
    ax.set_xscale("log")
    times = [m[1] * 1e3 for m in measured] + ([m[2] * 1e3 for m in measured] if model is not None else [])
    low, high = min(times) / 2, max(times) * 1.3
    ax.set_xlim(low, high)
    # Plain labels at 1, 2 and 5 of each decade (every decade only over a
    # wide range), none at the minor ticks: matplotlib's own labels of a
    # range under two decades put "3×10⁰" beside "4×10⁰", overlapping.
    subs = (1.0, 2.0, 5.0) if math.log10(high / low) < 4 else (1.0,)
    ax.xaxis.set_major_locator(matplotlib.ticker.LogLocator(base=10, subs=subs))
    ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    ax.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:g}"))
    ax.set_xlabel("time per call, ms (log scale; best of 3)")
    ax.legend()
    fig.tight_layout()
    out = output_path(path)
    fig.savefig(out, dpi=120)
    print(f"wrote {out}")


def plot(path: str) -> None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print(f"\n--plot: matplotlib is not installed; {path} not written ({pip_install('matplotlib')})")
        return
    grid = [(x0 / 2, y0 / 2) for x0 in range(-2, 5) for y0 in range(-2, 5)]
    steps = 40
    trajs = q.spectral_flow_batch(grid, steps)
    early = 8  # steps before most trajectories reach the exp threshold
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.5))
    for traj in trajs:
        ys = [math.asinh(y) for _, y in traj]  # asinh: signed, and log-like for large |y|
        left.plot(range(steps + 1), ys, linewidth=0.7)
        right.plot(range(early + 1), ys[: early + 1], marker=".", linewidth=0.7)
    title = f"Φ from a grid of {len(grid)} starts (x0, y0) in [-1, 2]^2"
    left.set(xlabel="step k", ylabel="asinh(y_k)", title=title)
    right.set(xlabel="step k", ylabel="asinh(y_k)", title=f"the first {early} steps")
    fig.tight_layout()
    out = output_path(path)
    fig.savefig(out, dpi=110)
    print(f"\nwrote {out}")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawTextHelpFormatter
    )
    parser.add_argument(
        "--plot", metavar="OUT.png", help="draw Φ trajectories from a grid of starts"
    )
    parser.add_argument(
        "--chart", metavar="OUT.png", help="draw the timing table as a bar chart (matplotlib)"
    )
    args = parser.parse_args(argv)
    print(f"qor_spectral_core: {len(q.__all__)} functions: {', '.join(q.__all__)}")
    octonions()
    clifford()
    spectral()
    lattices()
    add()
    arrays()
    fault()
    measured = timings()
    if args.plot:
        plot(args.plot)
    if args.chart:
        chart(args.chart, measured)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
