"""The benchmark's workloads: what each one feeds the module, which peers do
the same job, which floor bounds it, and which targets it is held to.

Inputs are drawn from seeded generators keyed by the workload's id, so the
one-thread subprocess rebuilds exactly the inputs the main process times.
"""

from __future__ import annotations

import zlib
from collections.abc import Callable
from dataclasses import dataclass, field
from functools import cache

import numpy as np

import floor
import peers
import qor_spectral_core as q

SECTIONS = {
    1: "Element-wise batches: Python lists in, lists out",
    2: "NumPy float64 arrays in",
    3: "Small batches and hand-off latency",
    4: "Scaling from one thread to all",
    5: "Clifford algebras: geometric_product_n on float64 2-D arrays",
    6: "Spectral flow: spectral_flow_batch",
}

# Keys of the contestants in a workload's timings.
MODULE = "module"  # all pool threads
MODULE_1T = "module_1t"  # QOR_NUM_THREADS=1, in a subprocess
FLOOR = "floor"


@dataclass(frozen=True)
class Target:
    """num_time / den_time compared with a bound."""

    num: str
    den: str
    op: str  # "<=", ">=" or ">"
    bound: float
    text: str

    def met(self, ratio: float) -> bool:
        if self.op == ">":
            return ratio > self.bound
        return ratio <= self.bound if self.op == "<=" else ratio >= self.bound


@dataclass
class Peer:
    run: Callable[[], object]
    check: str  # "exact": bit for bit; "close": allclose is enough; "reference": other work
    # Maps the peer's result into the module's layout before the comparison
    # (not timed): a transpose, a blade order, a stack of single results.
    view: Callable[[object], object] | None = None


@dataclass
class Case:
    """One workload's inputs, bound into callables."""

    module: Callable[[], object]
    peers: dict[str, Peer] = field(default_factory=dict)
    # Given the module's result, the floor's timed callable.
    floor: Callable[[object], Callable[[], object]] | None = None


@dataclass(frozen=True)
class Workload:
    id: str
    section: int
    label: str
    build: Callable[[bool], Case]  # argument: whether to set up the peers
    targets: tuple[Target, ...] = ()


# --- Inputs ------------------------------------------------------------------


def _rng(tag: str) -> np.random.Generator:
    return np.random.default_rng(zlib.crc32(tag.encode()))


def _uniform(tag: str, shape) -> np.ndarray:
    """Values in [-1, 1): no exact zeros in practice, so the module's zero
    skipping never shortens a dense product."""
    return _rng(tag).uniform(-1.0, 1.0, size=shape)


# --- Section 1 and 2: element-wise functions -----------------------------------

FLOOR_LARGE = 100_000  # from here on the one-thread floor target is tight


def _floor_targets(n: int) -> tuple[Target, ...]:
    targets = [
        Target(MODULE, FLOOR, "<=", 1.3, "module/floor <= 1.3 (all threads)"),
        Target(MODULE_1T, FLOOR, "<=", 1.3, "module/floor <= 1.3 (1 thread)"),
    ]
    if n >= FLOOR_LARGE:
        targets.append(Target(MODULE_1T, FLOOR, "<=", 1.1, "module/floor <= 1.1 (1 thread)"))
    return tuple(targets)


def _add_lists(tag: str, n: int, with_peers: bool) -> Case:
    a, b = (x.tolist() for x in _uniform(tag, (2, n)))
    case = Case(lambda: q.add_n(a, b))
    if with_peers:
        case.peers["python"] = Peer(lambda: peers.py_add_n(a, b), "exact")
        case.peers["numpy"] = Peer(lambda: peers.np_add_lists(a, b), "close")
        case.floor = lambda r: floor.vector_floor([a, b], floor.flat_doubles(r))
    return case


def _octonion_mul_lists(tag: str, n: int, with_peers: bool) -> Case:
    A, B = _uniform(tag, (2, n, peers.OCTONION_DIM))
    a, b = A.tolist(), B.tolist()
    del A, B
    case = Case(lambda: q.octonion_mul_n(a, b))
    if with_peers:
        case.peers["python"] = Peer(lambda: peers.py_octonion_mul_n(a, b), "exact")
        case.peers["numpy"] = Peer(lambda: peers.np_octonion_mul_lists(a, b), "close")
        case.floor = lambda r: floor.batch_floor([a, b], floor.flat_doubles(r), peers.OCTONION_DIM)
    return case


def _norm_lists(tag: str, n: int, with_peers: bool) -> Case:
    batch = _uniform(tag, (n, peers.OCTONION_DIM)).tolist()
    case = Case(lambda: q.octonion_norm_n(batch))
    if with_peers:
        case.peers["python"] = Peer(lambda: peers.py_norm_n(batch), "exact")
        case.peers["numpy"] = Peer(lambda: peers.np_norm_lists(batch), "close")
        case.floor = lambda r: floor.batch_floor([batch], floor.flat_doubles(r), None)
    return case


def _norms_squared_lists(tag: str, n: int, with_peers: bool) -> Case:
    points = _uniform(tag, (n, peers.OCTONION_DIM)).tolist()
    case = Case(lambda: q.e8_norms_squared_n(points))
    if with_peers:
        case.peers["python"] = Peer(lambda: peers.py_norms_squared_n(points), "exact")
        case.peers["numpy"] = Peer(lambda: peers.np_norms_squared_lists(points), "close")
        case.floor = lambda r: floor.batch_floor([points], floor.flat_doubles(r), None)
    return case


LISTS_IN = "lists in"


def _arrays_targets() -> tuple[Target, ...]:
    return (
        Target(LISTS_IN, MODULE, ">=", 5.0, "arrays in >= 5x faster than lists in"),
        Target(MODULE, "numpy", "<=", 1.05, "module/numpy <= 1.05"),
    )


def _add_arrays(tag: str, n: int, with_peers: bool) -> Case:
    a, b = _uniform(tag, (2, n))
    case = Case(lambda: q.add_n(a, b))
    if with_peers:
        al, bl = a.tolist(), b.tolist()
        case.peers[LISTS_IN] = Peer(lambda: q.add_n(al, bl), "exact")
        case.peers["numpy"] = Peer(lambda: peers.np_add_arrays(a, b), "close")
    return case


def _octonion_mul_arrays(tag: str, n: int, with_peers: bool) -> Case:
    A, B = _uniform(tag, (2, n, peers.OCTONION_DIM))
    case = Case(lambda: q.octonion_mul_n(A, B))
    if with_peers:
        al, bl = A.tolist(), B.tolist()
        case.peers[LISTS_IN] = Peer(lambda: q.octonion_mul_n(al, bl), "exact")
        case.peers["numpy"] = Peer(lambda: peers.np_octonion_mul_arrays(A, B), "close")
    return case


# --- Section 4 and 5: Clifford algebras --------------------------------------

ALGEBRAS = {
    "Cl(3,0)": (1, 1, 1),
    "Cl(3,0,1)": (1, 1, 1, 0),
    "Cl(1,3)": (1, -1, -1, -1),
    "Cl(4,1)": (1, 1, 1, 1, -1),
    "Cl(8)": (1,) * 8,
    "Cl(10)": (1,) * 10,
}

KINDS = {
    "dense": "dense x dense",
    "blade": "blade x blade",
    "vector": "vector x vector",
}


def _multivectors(tag: str, kind: str, n: int, gens: int) -> np.ndarray:
    dim = 1 << gens
    rng = _rng(tag)
    if kind == "dense":
        return rng.uniform(-1.0, 1.0, size=(n, dim))
    out = np.zeros((n, dim))
    values = rng.uniform(-1.0, 1.0, size=(n, gens))
    if kind == "blade":
        # One random basis blade per multivector, of any grade.
        out[np.arange(n), rng.integers(0, dim, size=n)] = values[:, 0]
    else:
        out[:, [1 << m for m in range(gens)]] = values
    return out


@cache
def _clifford_peer(signature: tuple[int, ...]) -> peers.CliffordPeer:
    peer = peers.CliffordPeer(signature)
    # Compiles the numba loop now, so that no timing includes it, and checks
    # the metric convention on the way: every generator squares to its
    # signature entry in both, g_m g_m = signature[m].
    gens = np.zeros((len(signature), 1 << len(signature)))
    gens[np.arange(len(signature)), [1 << m for m in range(len(signature))]] = 1.0
    theirs = [row[0] for row in peer.product(gens, gens)]
    ours = [row[0] for row in q.geometric_product_n(gens, gens, list(signature))]
    if theirs != list(map(float, signature)) or ours != theirs:
        raise RuntimeError(
            f"metric convention differs for {signature}: clifford {theirs}, module {ours}"
        )
    return peer


def _clifford(
    tag: str, algebra: str, kind: str, n: int, with_peers: bool, module_only: bool = False
) -> Case:
    sig = ALGEBRAS[algebra]
    A = _multivectors(tag + "/a", kind, n, len(sig))
    B = _multivectors(tag + "/b", kind, n, len(sig))
    sig_list = list(sig)
    case = Case(lambda: q.geometric_product_n(A, B, sig_list))
    if with_peers and not module_only:
        if peers.clifford_available() is None:
            peer = _clifford_peer(sig)
            case.peers["clifford"] = Peer(lambda: peer.product(A, B), "close")
        peers.blade_metric_table(sig)  # precomputed, as the recipe assumes
        case.peers["numpy"] = Peer(lambda: peers.np_geometric_product(A, B, sig), "close")
        case.floor = lambda r: floor.rows_floor(floor.flat_doubles(r), A.shape[1])
    return case


# --- Section 4 and 6: spectral flow ------------------------------------------


def _starts(tag: str, count: int) -> list[tuple[float, float]]:
    xy = _rng(tag).uniform(-2.0, 3.0, size=(count, 2))
    return [tuple(p) for p in xy.tolist()]


def _flow(tag: str, starts: int, steps: int, with_peers: bool, module_only: bool = False) -> Case:
    s = _starts(tag, starts)
    case = Case(lambda: q.spectral_flow_batch(s, steps))
    if with_peers and not module_only:
        case.peers["python"] = Peer(lambda: peers.py_flow_batch(s, steps), "exact")
        case.peers["numpy"] = Peer(lambda: peers.np_flow_batch(s, steps), "close")
        case.floor = lambda r: floor.trajectories_floor(s, floor.flat_doubles(r), starts)
    return case


# --- The list ----------------------------------------------------------------


# `quick` is False (full sizes), True (--quick) or TINY (--tiny: every size
# cut to a few elements, so that a test runs every section in seconds).
TINY = "tiny"
TINY_SIZE = 4


def sized(n: int, quick) -> int:
    return min(n, TINY_SIZE) if quick == TINY else n


def sizes(ns: tuple[int, ...], quick) -> tuple[int, ...]:
    """The sizes of a row, cut for --tiny, each once."""
    return tuple(dict.fromkeys(sized(n, quick) for n in ns))


def _bind(fn, *args, **kwargs) -> Callable[[bool], Case]:
    return lambda with_peers: fn(*args, with_peers, **kwargs)


def all_workloads(quick: bool) -> list[Workload]:
    """Every workload, in table order. Sizes are capped so that a default run
    stays within minutes on two cores (the caps are in README)."""
    out: list[Workload] = []

    def add(section, wid, label, build, targets=()):
        out.append(Workload(wid, section, label, build, tuple(targets)))

    row = sizes((16, 1_000, 100_000) if quick else (16, 10_000, 1_000_000), quick)
    elementwise = (
        ("add_n", "add_n", _add_lists, ""),
        ("octonion_mul_n", "octonion_mul_n", _octonion_mul_lists, " pairs"),
        ("octonion_norm_n", "octonion_norm_n", _norm_lists, " 8-vectors"),
        ("e8_norms_squared_n", "e8_norms_squared_n", _norms_squared_lists, " 8-points"),
    )
    for name, label, fn, unit in elementwise:
        for n in row:
            wid = f"lists/{name}/{n}"
            add(1, wid, f"{label} n={n:,}{unit}", _bind(fn, wid, n), _floor_targets(n))

    # The octonion batch stops at 100 000 pairs, 800 000 doubles each way,
    # about as many as add_n's million.
    for name, fn, unit, array_sizes in (
        ("add_n", _add_arrays, "", (1_000, 100_000) if quick else (10_000, 1_000_000)),
        (
            "octonion_mul_n",
            _octonion_mul_arrays,
            " pairs",
            (1_000, 10_000) if quick else (10_000, 100_000),
        ),
    ):
        for n in sizes(array_sizes, quick):
            wid = f"arrays/{name}/{n}"
            add(2, wid, f"{name} n={n:,}{unit}", _bind(fn, wid, n), _arrays_targets())

    add(3, "small", "small batches", None)

    cl8_pairs = sized(100 if quick else 1_000, quick)
    wid = f"scaling/Cl(8)/dense/{cl8_pairs}"
    add(
        4,
        wid,
        f"geometric_product_n Cl(8) dense, {cl8_pairs:,} pairs",
        _bind(_clifford, wid, "Cl(8)", "dense", cl8_pairs, module_only=True),
    )
    starts, steps = (sized(n, quick) for n in ((64, 10_000) if quick else (64, 100_000)))
    wid = f"scaling/flow/{starts}x{steps}"
    add(
        4,
        wid,
        f"spectral_flow_batch {starts} starts x {steps:,} steps",
        _bind(_flow, wid, starts, steps, module_only=True),
    )

    # Batch sizes per algebra and kind. Cl(8) is capped at 1 000 dense pairs
    # (65 536 terms a pair) and 10 000 sparse ones; Cl(10) vector x vector at
    # 1 000 pairs: the clifford package spends 7 to 20 ms on each Cl(10) pair
    # whatever its sparsity, and one result list holds 1 024 floats a pair.
    small = (1, 1_000) if quick else (1, 1_000, 100_000)
    plan = [(alg, kind, small) for alg in ("Cl(3,0)", "Cl(3,0,1)", "Cl(4,1)") for kind in KINDS]
    plan.insert(3, ("Cl(1,3)", "dense", small))
    plan += [
        ("Cl(8)", "dense", (1, 100) if quick else (1, 1_000)),
        ("Cl(8)", "blade", (1, 1_000) if quick else (1, 1_000, 10_000)),
        ("Cl(8)", "vector", (1, 1_000) if quick else (1, 1_000, 10_000)),
        ("Cl(10)", "vector", (1, 10) if quick else (1, 1_000)),
    ]
    for alg, kind, batch_sizes in plan:
        for n in sizes(batch_sizes, quick):
            wid = f"clifford/{alg}/{kind}/{n}"
            targets = []
            if (alg, kind) in (("Cl(8)", "dense"), ("Cl(10)", "vector")):
                targets.append(
                    Target("clifford", MODULE_1T, ">=", 10.0, "clifford/module >= 10 (1 thread)")
                )
            if len(ALGEBRAS[alg]) <= 5 and n >= 1_000:
                if kind == "dense" and alg != "Cl(3,0)":
                    targets.append(Target("clifford", MODULE, ">=", 3.0, "clifford/module >= 3"))
                targets.append(
                    Target(MODULE, FLOOR, "<=", 1.5, "module/floor <= 1.5 (all threads)")
                )
                targets.append(
                    Target(MODULE_1T, FLOOR, "<=", 1.5, "module/floor <= 1.5 (1 thread)")
                )
            add(
                5,
                wid,
                f"{alg} {KINDS[kind]} n={n:,}",
                _bind(_clifford, wid, alg, kind, n),
                targets,
            )

    flows = ((100, 100), (10, 10_000)) if quick else ((1_000, 1_000), (100, 100_000))
    for starts, steps in dict.fromkeys((sized(a, quick), sized(b, quick)) for a, b in flows):
        wid = f"flow/{starts}x{steps}"
        add(
            6,
            wid,
            f"{starts:,} starts x {steps:,} steps",
            _bind(_flow, wid, starts, steps),
        )
    return out
