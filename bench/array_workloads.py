"""Workloads of qor_numpy, the ufunc module: float64 arrays in, arrays out,
against NumPy recipes doing the same job, the clifford package's fastest
path, and the list API of qor_spectral_core.

NumPy and numba run on one thread each (the bench pins the BLAS pool to one
thread before NumPy loads, see run.py), so a target against the module's
one-thread run compares one thread with one thread.
"""

from __future__ import annotations

import warnings
from functools import cache

import numpy as np

import peers
import qor_spectral_core as q
import workloads as wl
from workloads import MODULE, MODULE_1T, Case, Peer, Target

try:
    import qor_numpy as qn
except ImportError:  # the bench runs without it; its sections are left out
    qn = None

OCTONIONS = 7
CLIFFORD = 8
FLOW = 9
SCALING = 10
SMALL = 11

SECTIONS = {
    OCTONIONS: "qor_numpy: octonions, norms and add on float64 arrays",
    CLIFFORD: "qor_numpy.geometric_product against the clifford package's fastest path",
    FLOW: "qor_numpy.spectral_flow",
    SCALING: "qor_numpy: scaling from one thread to all, pinned cores",
    SMALL: "qor_numpy: one call on a few elements",
}


# --- NumPy recipes for the octonion product -------------------------------------


@cache
def octonion_sign_table() -> np.ndarray:
    """T[i, j, k] = s where e_i e_j = s e_k, else 0."""
    table = np.zeros((8, 8, 8))
    for i, row in enumerate(peers.model.OCTONION_TABLE):
        for j, (s, k) in enumerate(row):
            table[i, j, k] = s
    return table


def np_octonion_tensordot(A: np.ndarray, B: np.ndarray) -> np.ndarray:
    """The outer product of each pair, contracted with the sign table: one
    (n, 64) x (64, 8) matrix product."""
    return np.tensordot(A[:, :, None] * B[:, None, :], octonion_sign_table(), axes=([1, 2], [0, 1]))


def np_octonion_einsum(A: np.ndarray, B: np.ndarray) -> np.ndarray:
    return np.einsum("pi,pj,ijk->pk", A, B, octonion_sign_table())


def np_octonion_columns(AT: np.ndarray, BT: np.ndarray) -> np.ndarray:
    """On transposed data (8, n): 64 updates of whole columns, out[k] += s
    a[i] b[j], through one scratch row, so no update allocates."""
    out = np.zeros_like(AT)
    tmp = np.empty_like(AT[0])
    for i, row in enumerate(peers.model.OCTONION_TABLE):
        for j, (s, k) in enumerate(row):
            np.multiply(AT[i], BT[j], out=tmp)
            if s > 0:
                out[k] += tmp
            else:
                out[k] -= tmp
    return out


def np_norm(A: np.ndarray) -> np.ndarray:
    return np.sqrt(np.einsum("ij,ij->i", A, A))


def np_norm_squared(A: np.ndarray) -> np.ndarray:
    return np.einsum("ij,ij->i", A, A)


# --- The clifford package's fastest path ----------------------------------------


class CliffordFastest:
    """The geometric product as the clifford package computes it fastest:
    a product function from `layout.gmt_func_generator`, restricted to the
    grades the workload has (all of them for dense multivectors, which skips
    the generator's run-time zero test), called in a numba loop over stacked
    arrays that writes a preallocated result. The operands are given in the
    package's blade order, so the timed call is the loop alone."""

    def __init__(self, signature: tuple[int, ...], grades: list[int] | None):
        clifford, numba = peers._import_clifford()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            layout = clifford.Layout(list(signature))
            every = list(range(len(signature) + 1))
            chosen = grades if grades is not None else every
            gmt = layout.gmt_func_generator(grades_a=chosen, grades_b=chosen)
        masks = [sum(1 << (g - 1) for g in blade) for blade in layout.bladeTupList]
        self.theirs_to_ours = np.array(masks, dtype=np.intp)
        self.ours_to_theirs = np.empty_like(self.theirs_to_ours)
        self.ours_to_theirs[self.theirs_to_ours] = np.arange(len(masks))

        @numba.njit
        def batch(A, B, out):
            for p in range(A.shape[0]):
                out[p, :] = gmt(A[p], B[p])

        self._batch = batch

    def theirs(self, A: np.ndarray) -> np.ndarray:
        return np.ascontiguousarray(A[:, self.theirs_to_ours])

    def ours(self, out: np.ndarray) -> np.ndarray:
        return out[:, self.ours_to_theirs]

    def run(self, At: np.ndarray, Bt: np.ndarray, out: np.ndarray) -> np.ndarray:
        self._batch(At, Bt, out)
        return out


@cache
def _clifford_fastest(
    signature: tuple[int, ...], grades: tuple[int, ...] | None
) -> CliffordFastest:
    peer = CliffordFastest(signature, None if grades is None else list(grades))
    dim = 1 << len(signature)
    warm = np.zeros((1, dim))
    peer.run(warm, warm, np.empty_like(warm))  # compiles the loop before any timing
    return peer


# --- Spectral flow --------------------------------------------------------------


def np_flow_arrays(x0: np.ndarray, y0: np.ndarray, n_steps: int) -> np.ndarray:
    """All starts at once, step after step, into one (starts, n_steps + 1, 2)
    array."""
    out = np.empty((len(x0), n_steps + 1, 2))
    x, y = x0, y0
    out[:, 0, 0], out[:, 0, 1] = x, y
    with np.errstate(all="ignore"):  # both branches are evaluated for every lane
        for k in range(1, n_steps + 1):
            a = np.where(x > peers.EXP_LIMIT, np.log(x), x)
            m = -y
            b = np.where(
                (y > 0.0) | np.isnan(y), y, np.where(m > peers.LOG_FLOOR, m, peers.LOG_FLOOR)
            )
            x, y = b, np.exp(a) - np.log(b)
            out[:, k, 0], out[:, k, 1] = x, y
    return out


# --- The workloads --------------------------------------------------------------


def _octonion_mul(tag: str, n: int, with_peers: bool) -> Case:
    A, B = wl._uniform(tag, (2, n, 8))
    case = Case(lambda: qn.octonion_mul(A, B))
    if with_peers:
        AT, BT = np.ascontiguousarray(A.T), np.ascontiguousarray(B.T)
        case.peers["tensordot"] = Peer(lambda: np_octonion_tensordot(A, B), "close")
        case.peers["einsum"] = Peer(lambda: np_octonion_einsum(A, B), "close")
        case.peers["64 columns"] = Peer(
            lambda: np_octonion_columns(AT, BT), "close", view=lambda r: r.T
        )
    return case


def _reduce(tag: str, n: int, with_peers: bool, squared: bool) -> Case:
    A = wl._uniform(tag, (n, 8))
    fn = qn.norm_squared if squared else qn.octonion_norm
    case = Case(lambda: fn(A))
    if with_peers:
        recipe = np_norm_squared if squared else np_norm
        case.peers["numpy"] = Peer(lambda: recipe(A), "close")
    return case


def _add(tag: str, n: int, with_peers: bool) -> Case:
    a, b = wl._uniform(tag, (2, n))
    case = Case(lambda: qn.add(a, b))
    if with_peers:
        case.peers["np.add"] = Peer(lambda: np.add(a, b), "exact")
    return case


CLIFFORD_ROWS = (
    # algebra, kind, pairs, quick pairs, one-thread bound against clifford
    ("Cl(3,0,1)", "dense", 100_000, 10_000, 2.0),
    ("Cl(4,1)", "dense", 100_000, 10_000, 2.0),
    ("Cl(8)", "dense", 1_000, 100, 5.0),
    ("Cl(10)", "vector", 1_000, 100, 1.0),
)


def _geometric(tag: str, algebra: str, kind: str, n: int, with_peers: bool) -> Case:
    sig = wl.ALGEBRAS[algebra]
    A = wl._multivectors(tag + "/a", kind, n, len(sig))
    B = wl._multivectors(tag + "/b", kind, n, len(sig))
    signature = np.array(sig, dtype=np.int8)
    case = Case(lambda: qn.geometric_product(A, B, signature))
    if with_peers and peers.clifford_available() is None:
        grades = (1,) if kind == "vector" else None
        peer = _clifford_fastest(sig, grades)
        At, Bt, out = peer.theirs(A), peer.theirs(B), np.empty_like(A)
        case.peers["clifford"] = Peer(lambda: peer.run(At, Bt, out), "close", view=peer.ours)
    return case


def _flow(tag: str, starts: int, steps: int, with_peers: bool) -> Case:
    xy = wl._rng(tag).uniform(-2.0, 3.0, size=(starts, 2))
    x0, y0 = np.ascontiguousarray(xy[:, 0]), np.ascontiguousarray(xy[:, 1])
    case = Case(lambda: qn.spectral_flow(x0, y0, steps))
    if with_peers:
        pairs = [tuple(p) for p in xy.tolist()]
        case.peers["lists"] = Peer(lambda: q.spectral_flow_batch(pairs, steps), "exact")
        case.peers["numpy"] = Peer(lambda: np_flow_arrays(x0, y0, steps), "close")
    return case


def _one_pair(tag: str, with_peers: bool) -> Case:
    a, b = wl._uniform(tag, (2, 8))
    case = Case(lambda: qn.octonion_mul(a, b))
    if with_peers:
        x, y = wl._uniform(tag + "/add", (2, 8))
        # A cost reference, not the same work: its result is not compared.
        case.peers["np.add 8"] = Peer(lambda: np.add(x, y), "reference")
    return case


def _sixteen(tag: str, with_peers: bool) -> Case:
    A, B = wl._uniform(tag, (2, 16, 8))
    case = Case(lambda: qn.octonion_mul(A, B))
    if with_peers:
        rows = list(zip(A, B))
        case.peers["16 calls"] = Peer(
            lambda: [qn.octonion_mul(a, b) for a, b in rows], "exact", view=np.stack
        )
    return case


def _bind(fn, *args, **kwargs):
    return lambda with_peers: fn(*args, with_peers, **kwargs)


def workloads(quick: bool) -> list[wl.Workload]:
    if qn is None:
        return []
    out: list[wl.Workload] = []

    def add(section, wid, label, build, targets=()):
        out.append(wl.Workload(wid, section, label, build, tuple(targets)))

    n = wl.sized(100_000 if quick else 1_000_000, quick)
    wid = f"numpy/octonion_mul/{n}"
    add(
        OCTONIONS,
        wid,
        f"octonion_mul n={n:,} pairs",
        _bind(_octonion_mul, wid, n),
        [
            Target("tensordot", MODULE_1T, ">=", 3.0, "tensordot recipe/module >= 3 (1 thread)"),
            Target("64 columns", MODULE_1T, ">=", 1.0, "64 column updates/module >= 1 (1 thread)"),
        ],
    )
    for name, squared in (("octonion_norm", False), ("norm_squared", True)):
        wid = f"numpy/{name}/{n}"
        add(
            OCTONIONS,
            wid,
            f"{name} n={n:,} x 8",
            _bind(_reduce, wid, n, squared=squared),
            [Target("numpy", MODULE_1T, ">=", 1.0, "einsum recipe/module >= 1 (1 thread)")],
        )
    n_add = wl.sized(1_000_000 if quick else 10_000_000, quick)
    wid = f"numpy/add/{n_add}"
    add(
        OCTONIONS,
        wid,
        f"add n={n_add:,}",
        _bind(_add, wid, n_add),
        [Target("np.add", MODULE_1T, ">=", 1.0, "np.add/module >= 1 (1 thread)")],
    )

    for algebra, kind, pairs, quick_pairs, bound in CLIFFORD_ROWS:
        n = wl.sized(quick_pairs if quick else pairs, quick)
        wid = f"numpy/clifford/{algebra}/{kind}/{n}"
        add(
            CLIFFORD,
            wid,
            f"{algebra} {wl.KINDS[kind]} n={n:,}",
            _bind(_geometric, wid, algebra, kind, n),
            [
                Target(
                    "clifford", MODULE_1T, ">=", bound, f"clifford/module >= {bound:g} (1 thread)"
                ),
                Target("clifford", MODULE, ">=", 1.0, "clifford/module >= 1 (all threads)"),
            ],
        )

    starts, steps = (wl.sized(v, quick) for v in ((100, 1_000) if quick else (1_000, 1_000)))
    wid = f"numpy/flow/{starts}x{steps}"
    add(
        FLOW,
        wid,
        f"spectral_flow {starts:,} starts x {steps:,} steps",
        _bind(_flow, wid, starts, steps),
        [
            Target("lists", MODULE, ">=", 5.0, "spectral_flow_batch on lists/module >= 5"),
            Target("numpy", MODULE, ">=", 1.0, "numpy recipe/module >= 1 (all threads)"),
        ],
    )

    add(SCALING, "numpy/scaling", "scaling", None)

    wid = "numpy/small/one-pair"
    add(
        SMALL,
        wid,
        "octonion_mul, one pair of 8-vectors",
        _bind(_one_pair, wid),
        [
            Target(MODULE, "np.add 8", "<=", 2.0, "module/np.add of 8 elements <= 2"),
            Target(MODULE_1T, "np.add 8", "<=", 2.0, "module/np.add of 8 elements <= 2 (1 thread)"),
        ],
    )
    wid = "numpy/small/16-pairs"
    add(
        SMALL,
        wid,
        "octonion_mul, 16 pairs in one call",
        _bind(_sixteen, wid),
        [
            Target("16 calls", MODULE, ">", 1.0, "16 single calls/one call > 1"),
            Target("16 calls", MODULE_1T, ">", 1.0, "16 single calls/one call > 1 (1 thread)"),
        ],
    )
    return out
