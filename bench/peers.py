"""What the module is measured against: pure-Python loops, NumPy recipes and
the `clifford` package, each doing the same job on the same inputs.

The pure-Python loops are the model the tests hold the module to
(tests/reference.py): the module's reads, zero skips and order of operations
step by step, so their results are compared bit for bit. The NumPy and
clifford recipes sum in their own order and are compared with allclose.
"""

from __future__ import annotations

import sys
import warnings
from functools import cache
from pathlib import Path

import numpy as np

# The model is imported by name from tests/, as the tests, the tour and the
# fuzzer import it: one module object whoever asks first.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import reference as model  # noqa: E402

# --- Octonions ---------------------------------------------------------------

OCTONION_DIM = model.OCTONION_DIM

py_octonion_mul_n = model.octonion_mul_n
py_norm_n = model.octonion_norm_n
py_norms_squared_n = model.e8_norms_squared_n
py_add_n = model.add_n


@cache
def _octonion_rows() -> tuple[tuple[np.ndarray, np.ndarray], ...]:
    """Per left index i: where each right index j lands, and its sign."""
    rows = []
    for row in model.OCTONION_TABLE:
        rows.append(
            (np.array([k for _, k in row], dtype=np.intp), np.array([float(s) for s, _ in row]))
        )
    return tuple(rows)


def np_octonion_mul(A: np.ndarray, B: np.ndarray) -> np.ndarray:
    """Row i of the table at a time: out[:, k(i, j)] += (s(i, j) * A[:, i]) * B[:, j]."""
    out = np.zeros((min(len(A), len(B)), OCTONION_DIM))
    A = A[: len(out)]
    B = B[: len(out)]
    for i, (targets, signs) in enumerate(_octonion_rows()):
        out[:, targets] += (signs * A[:, i, None]) * B
    return out


def np_add_lists(a, b) -> list[float]:
    return (np.asarray(a) + np.asarray(b)).tolist()


def np_add_arrays(a: np.ndarray, b: np.ndarray) -> list[float]:
    return (a + b).tolist()


def np_octonion_mul_lists(a_batch, b_batch) -> list[list[float]]:
    return np_octonion_mul(np.asarray(a_batch), np.asarray(b_batch)).tolist()


def np_octonion_mul_arrays(A: np.ndarray, B: np.ndarray) -> list[list[float]]:
    return np_octonion_mul(A, B).tolist()


def np_norm_lists(batch) -> list[float]:
    A = np.asarray(batch)
    return np.sqrt(np.einsum("ij,ij->i", A, A)).tolist()


def np_norms_squared_lists(points) -> list[float]:
    A = np.asarray(points)
    return np.einsum("ij,ij->i", A, A).tolist()


# --- Clifford algebras -------------------------------------------------------

# Largest temporary of the gathered right operands in the NumPy recipe, in
# doubles (32 MiB): big batches are cut into chunks of pairs below it.
_EINSUM_CHUNK_DOUBLES = 1 << 22


@cache
def blade_metric_table(signature: tuple[int, ...]) -> tuple[np.ndarray, np.ndarray]:
    """(S, X) with out[r] = sum_j a[j] * S[j, r] * b[X[j, r]], X[j, r] = j ^ r.

    S[j, r] is the reordering sign of left blade j against right blade
    k = j ^ r times the squares of their shared generators."""
    n = len(signature)
    dim = 1 << n
    j = np.arange(dim)[:, None]
    r = np.arange(dim)[None, :]
    k = j ^ r
    popcount = np.array([bin(v).count("1") for v in range(dim)])
    swaps = np.zeros((dim, dim), dtype=np.int64)
    metric = np.ones((dim, dim))
    for q in range(n):
        in_k = (k >> q) & 1
        swaps += in_k * popcount[j >> (q + 1)]
        shared = in_k & ((j >> q) & 1)
        metric = np.where(shared == 1, metric * signature[q], metric)
    sign = np.where(swaps % 2 == 0, 1.0, -1.0)
    return sign * metric, np.broadcast_to(k, (dim, dim)).copy()


def np_geometric_product(A: np.ndarray, B: np.ndarray, signature: tuple[int, ...]) -> list:
    S, X = blade_metric_table(signature)
    dim = S.shape[0]
    pairs = min(len(A), len(B))
    out = np.empty((pairs, dim))
    step = max(1, _EINSUM_CHUNK_DOUBLES // (dim * dim))
    for lo in range(0, pairs, step):
        hi = min(pairs, lo + step)
        out[lo:hi] = np.einsum("pj,jr,pjr->pr", A[lo:hi], S, B[lo:hi][:, X])
    return out.tolist()


def clifford_available() -> str | None:
    """None if the clifford package imports, else why not."""
    try:
        _import_clifford()
    except Exception as exc:  # any import-time failure means "no peer"
        return f"{type(exc).__name__}: {exc}"
    return None


@cache
def _import_clifford():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import clifford
        import numba
    return clifford, numba


class CliffordPeer:
    """The clifford package's geometric product (its layout's `gmt_func`)
    over a batch, in a numba loop so that no Python runs per pair.

    It numbers blades grade first, then lexicographically; our coefficient at
    bitmask m goes to its slot of the same generator set and comes back
    from it. Both order a blade's generators increasingly, so no sign
    changes in the mapping."""

    def __init__(self, signature: tuple[int, ...]):
        clifford, numba = _import_clifford()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            layout = clifford.Layout(list(signature))
        # Blade tuples count generators from 1 (the layout's default).
        masks = [sum(1 << (g - 1) for g in blade) for blade in layout.bladeTupList]
        self.theirs_to_ours = np.array(masks, dtype=np.intp)
        self.ours_to_theirs = np.empty_like(self.theirs_to_ours)
        self.ours_to_theirs[self.theirs_to_ours] = np.arange(len(masks))
        gmt = layout.gmt_func

        @numba.njit
        def batch(A, B, out):
            for p in range(A.shape[0]):
                out[p, :] = gmt(A[p], B[p])

        self._batch = batch

    def product(self, A: np.ndarray, B: np.ndarray) -> list:
        pairs = min(len(A), len(B))
        At = np.ascontiguousarray(A[:pairs, self.theirs_to_ours])
        Bt = np.ascontiguousarray(B[:pairs, self.theirs_to_ours])
        out = np.empty_like(At)
        self._batch(At, Bt, out)
        return out[:, self.ours_to_theirs].tolist()


# --- Spectral flow -----------------------------------------------------------

EXP_LIMIT = model.EXP_INPUT_LIMIT
LOG_FLOOR = model.LOG_INPUT_FLOOR

py_flow_batch = model.spectral_flow_batch


def np_flow_batch(starts, n_steps: int) -> list[list[tuple[float, float]]]:
    """All starts at once, one step after the other; lists built at the end."""
    st = np.asarray(starts, dtype=float).reshape(-1, 2)
    X = np.empty((n_steps + 1, len(st)))
    Y = np.empty_like(X)
    x = X[0] = st[:, 0]
    y = Y[0] = st[:, 1]
    with np.errstate(all="ignore"):  # both branches are evaluated for every lane
        for k in range(1, n_steps + 1):
            a = np.where(x > EXP_LIMIT, np.log(x), x)
            m = -y
            b = np.where((y > 0.0) | np.isnan(y), y, np.where(m > LOG_FLOOR, m, LOG_FLOOR))
            x = X[k] = b
            y = Y[k] = np.exp(a) - np.log(b)
    return [list(zip(xs, ys)) for xs, ys in zip(X.T.tolist(), Y.T.tolist())]
