"""qor_numpy's compact products beside a compiled loop of their own terms.

For each shape (an algebra, two blade sets and an operation, or one set and a
unary operation) the script asks the extension for the plan's own terms
(`qor_numpy._core._compact_terms`), writes them out as the Python source of
a loop over rows, in the plan's order and from +0.0 as the plan sums them,
compiles it with numba.njit, checks that the loop gives qor_numpy's bits
(bytes compared, random finite inputs), and times, one thread, 10^5 rows,
side by side in one run:

- qor_numpy's compact gufunc (into a preallocated `out=`);
- numba: the loop of the same terms from +0.0 (the same bits);
- numba no +0.0: the same loop started from its first term (the same bits up
  to the sign of a zero sum; its bits are reported, not required);
- numpy: the same terms as NumPy expressions over columns of coefficients
  (the form kingdon generates), on transposed copies;
- kingdon: its own product on the same blades, where installed.

Besides the single products: the fused sandwich alg.sandwich(m, x) (its two
products written out, m x into the intermediate, then by m with the
reverse's signs folded into the factors, as the engine composes them) and
PGA.apply(m, points) on (N, 3) points, a motor per point and one motor for
the batch (the embedding, the sandwich's terms into the point set, the
extraction), each loop's bits checked the same way; PGA.apply allocates its
result, the loops write into theirs. Then bench/motor_matrix.py's
measurement of PGA.apply(m, x, via="matrix") against numpy-quaternion's
rotate_vectors plus the translation, on 10^6 points (--matrix-points),
against its target (at least 1.2).

It prints ns per row, the ratio qor_numpy / numba against the 1.25 target
(met or not met) and, in bench/run.py's form, a table that bench/chart.py
draws (peer time / qor_numpy time: above 1 qor_numpy is ahead). The peers
that give other values than qor_numpy (numpy, kingdon: compared with
allclose, their blades matched by bitmask) are reported and not timed; a
numba loop of other bits fails the run (exit status 1).

    QOR_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 taskset -c CPU python bench/compact.py [--quick] [--rows N]

The script sets QOR_NUM_THREADS=1 (and NumPy's BLAS to one thread) itself.
"""

from __future__ import annotations

import argparse
import os

# One thread for every library, set before any of them starts its pool.
os.environ["QOR_NUM_THREADS"] = "1"
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from dataclasses import dataclass, field  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

import qor_numpy as qn  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
import timing  # noqa: E402

TARGET = 1.25  # qor_numpy / numba, at most
OPERATIONS = qn._core._compact_rules()["operations"]
SECTION = 14
TITLE = "qor_numpy: compact products beside a compiled loop of their own terms, one thread"
MATRIX_TITLE = "PGA.apply(m, x, via=\"matrix\") beside numpy-quaternion's rotate_vectors + t (bench/motor_matrix.py)"


def optional(name):
    try:
        return __import__(name)
    except Exception:  # a peer that is absent or broken is left out
        return None


@dataclass
class Shape:
    """One compact product (or, with b None, a unary operation) to time."""

    title: str
    algebra: object
    kingdon_signature: tuple  # kingdon.Algebra(p, q, r)
    a: object
    b: object
    op: str
    into: object = None
    out: object = field(init=False)

    def __post_init__(self):
        alg = self.algebra
        if self.b is None:
            self.ufunc = getattr(alg, self.op)(self.a)
            self.out = self.a
        else:
            self.ufunc = getattr(alg, self.op)(self.a, self.b, self.into)
            self.out = self.into if self.into is not None else alg.closure(self.op, self.a, self.b)


def shapes():
    pga, cga, cl3 = qn.PGA(), qn.CGA(), qn.Algebra([1, 1, 1])
    pv, cv = pga.vectors(), cga.vectors()
    return [
        Shape("PGA vectors ^ vectors (outer)", pga, (3, 0, 1), pv, pv, "outer"),
        Shape("PGA vectors x vectors", pga, (3, 0, 1), pv, pv, "geometric"),
        Shape("PGA even x even (compose)", pga, (3, 0, 1), pga.motor_set, pga.motor_set, "geometric", pga.motor_set),
        Shape("PGA even x points", pga, (3, 0, 1), pga.motor_set, pga.point_set, "geometric"),
        Shape("CGA vectors x vectors", cga, (4, 1, 0), cv, cv, "geometric"),
        Shape("Cl(3) even x vectors", cl3, (3, 0, 0), cl3.even(), cl3.vectors(), "geometric"),
        Shape("CGA vectors _| bivectors", cga, (4, 1, 0), cv, cga.blades(grades=2), "left_contraction"),
        Shape("PGA reverse of even", pga, (3, 0, 1), pga.motor_set, None, "reverse"),
        SandwichShape("PGA sandwich even x points", pga, (3, 0, 1), pga.motor_set, pga.point_set),
        PointsShape("PGA.apply, a motor per point", pga, (3, 0, 1), pga.motor_set, pga.point_set),
        PointsShape("PGA.apply, one motor", pga, (3, 0, 1), pga.motor_set, pga.point_set, one_motor=True),
    ]


REVERSE_FLIPS = (False, False, True, True)  # the reverse negates grades 2 and 3 (mod 4)


class SandwichShape:
    """The fused sandwich alg.sandwich(m, x): (m x) ~m, m x kept in full on its
    closure. Its loop is the two products the engine runs, one after the
    other: m x into the intermediate, then the intermediate times m with the
    reverse's signs folded into the second product's factors (a sign flip is
    exact, so ((-f) t) m and (f t)(~m) are the same bits)."""

    op = "sandwich"

    def __init__(self, title, algebra, kingdon_signature, m, x, into=None):
        self.title, self.algebra, self.kingdon_signature = title, algebra, kingdon_signature
        self.a, self.b = m, x
        self.middle = algebra.closure("geometric", m, x)
        self.out = into if into is not None else algebra.closure("geometric", self.middle, m)
        self.ufunc = algebra.sandwich(m, x, into)

    def sizes(self):
        return len(self.a), len(self.b), len(self.out)

    def terms(self):
        signature = bytes(s & 0xFF for s in self.algebra.signature)
        code = OPERATIONS.index("geometric")
        first = qn._core._compact_terms(code, signature, self.a.bits, self.b.bits, self.middle.bits)
        second = qn._core._compact_terms(code, signature, self.middle.bits, self.a.bits, self.out.bits)
        flips = [REVERSE_FLIPS[bits.bit_count() % 4] for bits in self.a.bits]
        second = [[(-f if flips[j] else f, i, j) for f, i, j in row] for row in second]
        return first, second

    def count(self, terms):
        return sum(len(row) for step in terms for row in step)

    def steps(self, terms, row, x, from_zero):
        """The loop body: each intermediate t_k, then each result coefficient,
        as (name, expression) pairs; row(name, i) reads an operand's
        coefficient."""
        first, second = terms
        body = [(f"t{k}", sum_of(terms_row, lambda i: row("a", i), x, from_zero)) for k, terms_row in enumerate(first)]
        body += [(f"o{o}", sum_of(terms_row, lambda i: f"t{i}", lambda j: row("a", j), from_zero))
                 for o, terms_row in enumerate(second)]
        return body, [f"o{o}" for o in range(len(second))]

    def loop_source(self, terms, from_zero=True):
        return program_loop(self, terms, from_zero)

    def numpy_source(self, terms):
        return program_columns(self, terms)


class PointsShape(SandwichShape):
    """PGA.apply(m, xyz): each point embedded as (1, 0 - x, y, 0 - z) on the
    point set, moved by the sandwich into the point set, and read back as
    ((0 - p1) / p0, p2 / p0, (0 - p3) / p0), the steps in the model's order.
    With one_motor, one motor moves every point."""

    op = "apply"

    def __init__(self, title, algebra, kingdon_signature, m, points, one_motor=False):
        super().__init__(title, algebra, kingdon_signature, m, points, into=points)
        self.one_motor = one_motor
        self.ufunc = algebra.apply

    def sizes(self):
        return len(self.a), 3, 3

    def steps(self, terms, row, x, from_zero):
        embedded = [("x0", "1.0"), ("x1", f"0.0 - {row('b', 0)}"), ("x2", row("b", 1)), ("x3", f"0.0 - {row('b', 2)}")]
        body, moved = super().steps(terms, row, lambda j: f"x{j}", from_zero)
        extracted = [("w", moved[0]), ("p0", f"(0.0 - {moved[1]}) / w"), ("p1", f"{moved[2]} / w"), ("p2", f"(0.0 - {moved[3]}) / w")]
        return embedded + body + extracted, ["p0", "p1", "p2"]


def sum_of(row, left, right, from_zero):
    """((factor * a) * b) summed left to right, from +0.0 unless told otherwise."""
    parts = [f"({f!r} * {left(i)}) * {right(j)}" for f, i, j in row]
    if from_zero or not parts:
        parts = ["0.0", *parts]
    return " + ".join(parts)


def program_loop(shape, terms, from_zero):
    """`kernel(A, B, O)` over rows: the operands' coefficients read once per
    row (a single motor once for the batch), the steps as scalars."""
    m_size, x_size, _ = shape.sizes()
    one = getattr(shape, "one_motor", False)
    lines = ["def kernel(A, B, O):"]
    if one:
        lines += [f"    a{i} = A[{i}]" for i in range(m_size)]
    lines.append("    for r in range(B.shape[0]):")
    if not one:
        lines += [f"        a{i} = A[r, {i}]" for i in range(m_size)]
    lines += [f"        b{j} = B[r, {j}]" for j in range(x_size)]
    body, results = shape.steps(terms, lambda name, i: f"{name}{i}", lambda j: f"b{j}", from_zero)
    lines += [f"        {name} = {expr}" for name, expr in body]
    lines += [f"        O[r, {o}] = {name}" for o, name in enumerate(results)]
    return "\n".join(lines) + "\n"


def program_columns(shape, terms):
    """The same steps over columns, `columns(AT, BT, OT)` on (k, n) arrays (a
    single motor's coefficients as scalars)."""
    upper = {"a": "AT", "b": "BT"}
    body, results = shape.steps(terms, lambda name, i: f"{upper[name]}[{i}]", lambda j: f"BT[{j}]", True)
    lines = ["def columns(AT, BT, OT):"]
    lines += [f"    {name} = {expr}" for name, expr in body]
    lines += [f"    OT[{o}] = {name}" for o, name in enumerate(results)]
    return "\n".join(lines) + "\n"


# --- the plan's own terms, written out -----------------------------------------


def terms_of(shape):
    """Per output coefficient, its terms (factor, a index, b index) in the
    plan's order; for a unary operation, (sign, a index) or None (+0.0)."""
    if shape.b is None:
        # A signed selection: its action on the unit rows is its source and sign.
        picked = shape.ufunc(np.eye(len(shape.a)))
        rows = []
        for o in range(len(shape.out)):
            (nonzero,) = np.flatnonzero(picked[:, o]) if picked[:, o].any() else (None,)
            rows.append(None if nonzero is None else (float(picked[nonzero, o]), int(nonzero)))
        return rows
    signature = bytes(s & 0xFF for s in shape.algebra.signature)
    code = OPERATIONS.index(shape.op)
    return qn._core._compact_terms(code, signature, shape.a.bits, shape.b.bits, shape.out.bits)


def loop_source(shape, terms, from_zero=True):
    """The Python source of `kernel(A, B, O)` (or `kernel(A, O)`): each row's
    coefficients read once, each output coefficient one expression of its
    terms, ((factor * a) * b) summed left to right from +0.0."""
    unary = shape.b is None
    lines = [f"def kernel(A, {'' if unary else 'B, '}O):", "    for r in range(A.shape[0]):"]
    lines += [f"        a{i} = A[r, {i}]" for i in range(len(shape.a))]
    if not unary:
        lines += [f"        b{j} = B[r, {j}]" for j in range(len(shape.b))]
    for o, row in enumerate(terms):
        if unary:
            expr = "0.0" if row is None else (f"-a{row[1]}" if row[0] < 0 else f"a{row[1]}")
        else:
            parts = [f"({f!r} * a{i}) * b{j}" for f, i, j in row]
            if from_zero or not parts:
                parts = ["0.0", *parts]
            expr = " + ".join(parts)
        lines.append(f"        O[r, {o}] = {expr}")
    return "\n".join(lines) + "\n"


def numpy_source(shape, terms):
    """The same terms over columns: `columns(AT, BT, OT)` on (k, n) arrays."""
    unary = shape.b is None
    lines = [f"def columns(AT, {'' if unary else 'BT, '}OT):"]
    for o, row in enumerate(terms):
        if unary:
            expr = "0.0" if row is None else (f"-AT[{row[1]}]" if row[0] < 0 else f"AT[{row[1]}]")
        else:
            expr = " + ".join(f"({f!r} * AT[{i}]) * BT[{j}]" for f, i, j in row) or "0.0"
        lines.append(f"    OT[{o}] = {expr}")
    return "\n".join(lines) + "\n"


def compile_source(source, name, numba=None):
    namespace = {}
    exec(compile(source, f"<{name}>", "exec"), namespace)
    fn = namespace[name]
    return numba.njit(cache=False)(fn) if numba is not None else fn


# --- timing: the contestants interleaved round by round ------------------------


def per_call(fn, min_sample):
    """Seconds per call over a sample of at least min_sample seconds."""
    fn()
    start = time.perf_counter()
    fn()
    once = max(time.perf_counter() - start, 1e-9)
    return timing.sample(fn, max(1, int(min_sample / once)))


def interleaved(calls, rounds, min_sample):
    """The median seconds per call of each contestant, one sample of each per round."""
    samples = {name: [] for name in calls}
    for _ in range(rounds):
        for name, fn in calls.items():
            samples[name].append(per_call(fn, min_sample))
    return {name: statistics.median(s) for name, s in samples.items()}


# --- one shape -------------------------------------------------------------------


def kingdon_run(shape, a, b):
    """kingdon's product of the same blades (its keys are these bitmasks: both
    order a blade's generators increasingly from the same first index), and
    its result on the output set (a key it leaves out is 0)."""
    kingdon = optional("kingdon")
    if kingdon is None or shape.op == "apply":
        return None, None
    p, q, r = shape.kingdon_signature
    kalg = kingdon.Algebra(p, q, r)
    ka = kalg.multivector(values=a.T.copy(), keys=shape.a.bits)
    if shape.b is None:
        run = {"reverse": lambda: ~ka}[shape.op]
    else:
        kb = kalg.multivector(values=b.T.copy(), keys=shape.b.bits)
        # kingdon's own sw (>>) is another convention's sandwich: (m x) ~m as its users write it.
        sandwich = lambda m, x: m * x * ~m  # noqa: E731
        operator = {"outer": kalg.op, "geometric": kalg.gp, "left_contraction": kalg.lc, "sandwich": sandwich}[shape.op]
        run = lambda: operator(ka, kb)  # noqa: E731

    def as_ours(result):
        got = np.zeros((a.shape[0], len(shape.out)))
        where = {bits: i for i, bits in enumerate(shape.out.bits)}
        for key, values in zip(result.keys(), result.values()):
            if key in where:
                got[:, where[key]] = values
            elif np.any(values != 0):
                raise ValueError(f"kingdon gives blade {key}, outside the output set")
        return got

    return run, as_ours


def measure_shape(shape, rows, rounds, min_sample, numba, rng):
    fused = isinstance(shape, SandwichShape)
    terms = shape.terms() if fused else terms_of(shape)
    unary = shape.b is None
    m_size, x_size, out_size = shape.sizes() if fused else (len(shape.a), 0 if unary else len(shape.b), len(shape.out))
    a = rng.uniform(-2.0, 2.0, (m_size,) if getattr(shape, "one_motor", False) else (rows, m_size))
    b = None if unary else rng.uniform(-2.0, 2.0, (rows, x_size))
    operands = (a,) if unary else (a, b)
    out = np.empty((rows, out_size))
    want = shape.ufunc(*operands)
    count = shape.count(terms) if fused else sum(len(t) for t in terms) if not unary else len(shape.out)
    report = {"title": shape.title, "terms": count}
    if isinstance(shape, PointsShape):
        # PGA.apply as its users call it: it has no out=, so it allocates its result.
        calls = {"qor_numpy": lambda: shape.ufunc(*operands)}
    else:
        calls = {"qor_numpy": lambda: shape.ufunc(*operands, out=out)}
    source = shape.loop_source if fused else lambda t, from_zero=True: loop_source(shape, t, from_zero)
    kernel = compile_source(source(terms), "kernel", numba)
    bare = compile_source(source(terms, from_zero=False), "kernel", numba)
    outs = {"numba": np.empty_like(out), "numba no +0.0": np.empty_like(out)}
    for name, fn in (("numba", kernel), ("numba no +0.0", bare)):
        fn(*operands, outs[name])
        calls[name] = lambda fn=fn, o=outs[name]: fn(*operands, o)
    report["bits"] = outs["numba"].tobytes() == want.tobytes()
    differ = np.frombuffer(outs["numba no +0.0"].tobytes(), np.uint64) != np.frombuffer(want.tobytes(), np.uint64)
    report["bare differs"] = int(differ.sum())
    transposed = [x.T.copy() for x in operands]
    cols = compile_source(shape.numpy_source(terms) if fused else numpy_source(shape, terms), "columns")
    out_t = np.empty((out_size, rows))
    report["checks"] = {}
    cols(*transposed, out_t)
    if np.allclose(out_t.T, want, rtol=1e-12, atol=0.0):
        calls["numpy"] = lambda: cols(*transposed, out_t)
    else:
        report["checks"]["numpy"] = "differs"
    run, as_ours = kingdon_run(shape, a, b)
    if run is not None:
        try:
            got = as_ours(run())
        except Exception as e:  # a peer that cannot do the shape is reported, not timed
            report["checks"]["kingdon"] = f"failed: {type(e).__name__}: {str(e)[:60]}"
        else:
            if np.allclose(got, want, rtol=1e-12, atol=1e-12):
                calls["kingdon"] = run
            else:
                report["checks"]["kingdon"] = "differs"
    report["seconds"] = interleaved(calls, rounds, min_sample)
    report["rows"] = rows
    return report


# --- printing --------------------------------------------------------------------

PEERS = ("numba", "numba no +0.0", "numpy", "kingdon")


def ns(report, name):
    s = report["seconds"].get(name)
    return None if s is None else s / report["rows"] * 1e9


def print_report(report):
    own = ns(report, "qor_numpy")
    ratio = own / ns(report, "numba")
    met = "met" if ratio <= TARGET else "not met"
    bits = "same bits" if report["bits"] else "OTHER BITS"
    print(f"\n{report['title']} ({report['terms']} terms), {report['rows']} rows")
    for name in ("qor_numpy", *PEERS):
        value = ns(report, name)
        if value is None:
            note = report["checks"].get(name)
            if note:
                print(f"  {name:16s} {note}")
            continue
        extra = ""
        if name == "numba":
            extra = f"   qor/numba {ratio:.2f} (target {TARGET}: {met}; {bits})"
        elif name == "numba no +0.0":
            zeros = report["bare differs"]
            extra = "   same bits" if zeros == 0 else f"   {zeros} coefficients of other bits"
        elif name != "qor_numpy":
            extra = f"   qor/{name} {own / value:.2f}"
        print(f"  {name:16s} {value:8.2f} ns/row{extra}", flush=True)


def fmt_ns(value):
    return "-" if value is None else f"{value:.2f} ns"


def print_summary(reports):
    """bench/run.py's form: the section, a row per shape, peer/mod ratios."""
    headers = ["workload", "terms", "qor_numpy", "numba", "qor/numba", f"<= {TARGET}"]
    for p in PEERS:
        headers += [p, f"{p}/mod"] if p != "numba" else [f"{p}/mod"]
    table = []
    for r in reports:
        own = ns(r, "qor_numpy")
        ratio = own / ns(r, "numba")
        cells = [r["title"], str(r["terms"]), fmt_ns(own), fmt_ns(ns(r, "numba")), f"{ratio:.2f}"]
        cells.append("met" if ratio <= TARGET else "not met")
        for p in PEERS:
            value = ns(r, p)
            if p != "numba":
                cells.append(r["checks"].get(p, "-").split(":")[0] if value is None else fmt_ns(value))
            cells.append("-" if value is None else f"{value / own:.2f}x")
        table.append(cells)
    widths = [max(len(h), *(len(row[i]) for row in table)) for i, h in enumerate(headers)]

    def line(cells):
        return "  ".join(c.ljust(widths[i]) if i == 0 else c.rjust(widths[i]) for i, c in enumerate(cells)).rstrip()

    print(f"\n== {SECTION}. {TITLE}")
    print(line(headers))
    print("  ".join("-" * w for w in widths))
    for cells in table:
        print(line(cells))
    print("(ns per row, medians of interleaved rounds; 'x/mod' is that contestant's time / qor_numpy's;")
    print(f" qor/numba is the target's ratio, at most {TARGET}; numba is the plan's own terms from +0.0, the same bits)")


def print_machine():
    import datetime
    import platform

    from importlib import metadata

    cpu = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            cpu = next((ln.split(":", 1)[1].strip() for ln in f if ln.startswith("model name")), cpu)
    except OSError:
        pass
    cpus = sorted(os.sched_getaffinity(0))

    def version(dist):
        try:
            return metadata.version(dist)
        except metadata.PackageNotFoundError:
            return "not installed"

    print(f"CPU:     {cpu}")
    print(f"cores:   {os.cpu_count()} online, {len(cpus)} in this process's affinity set (cpus {','.join(map(str, cpus[:8]))})")
    print("pool:    QOR_NUM_THREADS=1: T = 1")
    print(f"Python:  {platform.python_implementation()} {platform.python_version()}")
    print(f"NumPy:   {np.__version__}   (numba {version('numba')}, kingdon {version('kingdon')})")
    print(f"date:    {datetime.date.today().isoformat()}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=7, help="interleaved samples of each contestant")
    parser.add_argument("--quick", action="store_true", help="3 rounds of shorter samples")
    parser.add_argument("--only", default="", help="the shapes whose title holds this text")
    parser.add_argument(
        "--matrix-points", type=int, default=1_000_000,
        help="points of the via='matrix' comparison (bench/motor_matrix.py's; 0: none)",
    )
    args = parser.parse_args(argv)
    numba = optional("numba")
    if numba is None:
        sys.exit("bench/compact.py needs numba (the bench group: bash scripts/qor bench --help installs it)")
    rounds, min_sample = (3, 0.005) if args.quick else (args.rounds, 0.02)
    rng = np.random.default_rng(29)
    reports = []
    for shape in shapes():
        if args.only not in shape.title:
            continue
        report = measure_shape(shape, args.rows, rounds, min_sample, numba, rng)
        print_report(report)
        reports.append(report)
    if args.matrix_points:
        # PGA.apply(m, x, via="matrix") beside numpy-quaternion: bench/motor_matrix.py's own measurement.
        import motor_matrix

        print(f"\n{MATRIX_TITLE}")
        motor_matrix.print_best(motor_matrix.measure(args.matrix_points, 3 if args.quick else 15), args.matrix_points)
    print()
    print_machine()
    print_summary(reports)
    # A loop of the plan's terms that gives other bits is a fault of the bench
    # or of the plan: the run fails.
    return 0 if all(r["bits"] for r in reports) else 1


if __name__ == "__main__":
    start = time.perf_counter()
    status = main()
    print(f"\n{time.perf_counter() - start:.1f} s")
    sys.exit(status)
