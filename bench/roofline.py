"""Roofline of qor_numpy's kernels: each kernel's time against the two bounds
of the machine it runs on, measured in the same run, on the same thread count,
with the peers that do the same job beside it.

    taskset -c 11 python bench/roofline.py            # one thread, pinned
    python bench/roofline.py --threads 15             # all cores (pool and bounds)
    python bench/roofline.py --threads 15 --speedup   # and each kernel's speed-up over one
    python bench/roofline.py --quick                  # small sizes, few repeats

For each kernel:
- bytes moved and multiplies per element;
- the bandwidth bound: a copy of as many bytes as the kernel reads and writes
  (half read, half written), or for the norms, which write almost nothing, a
  read-only pass over the bytes they read; on T threads, the same split
  into T parts on numba's threads (without numba, a copy on the module's own
  pool, qor_numpy.add of a zero, stands in for both);
- the compute bound: the kernel's multiplies at the rate of a micro-kernel of
  independent vector multiplies (qor_numpy._multiply_chains: sixteen chains
  on the kernels' own route and build), on T threads side by side;
- the kernel's time per element and its ratio to the larger bound (1.0 is
  at the bound).

Peers (where installed): a numba loop in the kernel's own order of
operations (bit-identical, checked), the Cayley-Dickson product over
numpy-quaternion arrays (another basis convention, so not compared), the
clifford package's fastest path (a generated product for all grades in a
numba loop) and np.add. Times are the best of several repeats; ratios only
compare numbers of one run. This is a measurement, never a test.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import threading
import time
from pathlib import Path


def _parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--threads", type=int, default=1, help="pool threads and bound threads (1)")
    p.add_argument("--quick", action="store_true", help="small sizes and few repeats")
    p.add_argument("--json", metavar="PATH", help="also write the rows as JSON")
    p.add_argument("--only", action="append", default=[], help="kernels whose name starts so")
    p.add_argument(
        "--speedup",
        action="store_true",
        help="with --threads T > 1, also time each kernel on one thread (a child process\n"
        "pinned to one CPU of this one's) and print T threads' speed-up over it",
    )
    return p.parse_args(argv)


ARGS = _parse_args(sys.argv[1:]) if __name__ == "__main__" else None
if ARGS is not None:
    # Fixed before the pool exists (first batch call) and before NumPy loads its BLAS.
    os.environ["QOR_NUM_THREADS"] = str(ARGS.threads)
    for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[_name] = "1"
    # numba's OpenMP threads (the all-core bounds) sleep when idle, rather than spin on the
    # cores the module's pool is timed on next.
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np  # noqa: E402

import qor_numpy as qn  # noqa: E402

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

try:
    import numba
except ImportError:
    numba = None
try:
    import quaternion
except ImportError:
    quaternion = None

# The all-core copy and read (numba_parallel), set by main() for its thread count.
PARALLEL = None


# --- timing -----------------------------------------------------------------


def best_time(fn, repeats, min_seconds=0.2):
    """The best of `repeats` calls, after one warm-up, and at least min_seconds in all."""
    fn()
    best = float("inf")
    spent = 0.0
    count = 0
    while count < repeats or spent < min_seconds:
        start = time.perf_counter()
        fn()
        took = time.perf_counter() - start
        best = min(best, took)
        spent += took
        count += 1
        if count >= 50 * repeats:
            break
    return best


def side_by_side(fns):
    """Runs fns on threads of their own at once (NumPy releases the GIL in copies and
    reductions of large arrays); returns a callable that runs them all."""
    if len(fns) == 1:
        return fns[0]

    def run():
        threads = [threading.Thread(target=f) for f in fns]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    return run


# --- bounds -----------------------------------------------------------------


def pool_copy_bound(total_bytes, repeats):
    """Seconds to read total_bytes / 2 and write as many on the module's pool: qor_numpy.add of
    a zero (stride 0, never reread from memory), the stand-in for T threads without numba (NumPy
    copies on one, and Python threads do not run its copies side by side)."""
    half = max(int(total_bytes // 2 // 8), 1)
    src = np.ones(half)
    dst = np.empty(half)
    return best_time(lambda: qn.add(src, 0.0, out=dst), repeats)


def numba_parallel(threads):
    """A copy and an or-reduction split into `threads` parts on numba's own threads (set to
    `threads`), or None without numba: the all-core bounds, independent of the module's pool."""
    if numba is None or threads <= 1:
        return None
    numba.set_num_threads(threads)

    @numba.njit(parallel=True)
    def copy(src, dst, parts):
        n = src.shape[0]
        for c in numba.prange(parts):
            for i in range(c * n // parts, (c + 1) * n // parts):
                dst[i] = src[i]

    @numba.njit(parallel=True)
    def read(words, parts):
        n = words.shape[0]
        acc = np.zeros(parts, dtype=np.uint64)
        for c in numba.prange(parts):
            x = np.uint64(0)
            for i in range(c * n // parts, (c + 1) * n // parts):
                x |= words[i]
            acc[c] = x
        return acc

    return copy, read


def copy_bound(total_bytes, threads, repeats):
    """Seconds to read total_bytes / 2 and write as many, split over `threads`."""
    if threads > 1:
        if PARALLEL is None:
            return pool_copy_bound(total_bytes, repeats)
        half = max(int(total_bytes // 2 // 8), threads)
        src = np.ones(half)
        dst = np.empty(half)
        return best_time(lambda: PARALLEL[0](src, dst, threads), repeats)
    half = max(int(total_bytes // 2 // 8), threads)
    src = np.ones(half)
    dst = np.empty(half)
    parts = np.array_split(np.arange(half), threads)
    fns = [
        (lambda s=slice(p[0], p[-1] + 1): np.copyto(dst[s], src[s])) for p in parts if len(p)
    ]
    return best_time(side_by_side(fns), repeats)


def read_bound(total_bytes, threads, repeats):
    """Seconds to read total_bytes once (an or-reduction over their 64-bit words); on T threads
    without numba, the pool's copy of as many bytes stands in for it (a looser bound)."""
    if threads > 1 and PARALLEL is None:
        return pool_copy_bound(total_bytes, repeats)
    words = max(int(total_bytes // 8), threads)
    if threads > 1:
        src = np.ones(words).view(np.uint64)
        return best_time(lambda: PARALLEL[1](src, threads), repeats)
    src = np.ones(words).view(np.uint64)
    parts = np.array_split(np.arange(words), threads)
    fns = [
        (lambda s=slice(p[0], p[-1] + 1): np.bitwise_or.reduce(src[s])) for p in parts if len(p)
    ]
    return best_time(side_by_side(fns), repeats)


def multiply_rate(threads, repeats):
    """Multiplies per second of independent vector multiplies on `threads` threads: the module's
    own micro-kernel, built as its kernels are and on the route they take."""
    reps = 2_000_000
    made = qn._multiply_chains(reps)
    fns = [lambda: qn._multiply_chains(reps) for _ in range(threads)]
    seconds = best_time(side_by_side(fns), repeats)
    how = f"16 independent chains of {made // reps // 16} lanes ({qn._kernel_route})"
    return made * threads / seconds, how


# --- peers ------------------------------------------------------------------


def numba_octonion():
    import peers

    K = np.array([[k for s, k in row] for row in peers.model.OCTONION_TABLE], dtype=np.int64)
    S = np.array([[float(s) for s, k in row] for row in peers.model.OCTONION_TABLE])

    @numba.njit
    def mul(A, B, out):
        for p in range(A.shape[0]):
            for k in range(8):
                out[p, k] = 0.0
            for i in range(8):
                x = A[p, i]
                if x == 0.0:
                    continue
                for j in range(8):
                    y = B[p, j]
                    if y == 0.0:
                        continue
                    out[p, K[i, j]] += (S[i, j] * x) * y

    return lambda A, B, out: mul(A, B, out)


def numba_sums(root):
    @numba.njit
    def sums(V, out):
        for p in range(V.shape[0]):
            acc = -0.0
            for c in range(V.shape[1]):
                acc = acc + V[p, c] * V[p, c]
            out[p] = np.sqrt(acc) if root else acc

    return sums


def cayley_dickson(A, B):
    """(p, q)(r, s) = (p r - conj(s) q, s p + q conj(r)) over quaternion arrays, and the
    callable that computes it."""
    P, Q = quaternion.as_quat_array(A[:, :4].copy()), quaternion.as_quat_array(A[:, 4:].copy())
    R, S = quaternion.as_quat_array(B[:, :4].copy()), quaternion.as_quat_array(B[:, 4:].copy())

    def run():
        return (P * R - np.conjugate(S) * Q, S * P + Q * np.conjugate(R))

    return run


# --- rows -------------------------------------------------------------------


def rng_rows(n, d, seed):
    return np.random.default_rng(seed).uniform(-2.0, 2.0, size=(n, d))


def signatures():
    return {
        "Cl(0)": (),
        "Cl(1)": (1,),
        "Cl(2)": (1, 1),
        "Cl(3,0,1)": (1, 1, 1, 0),
        "Cl(4,1)": (1, 1, 1, 1, -1),
        "Cl(6)": (1,) * 6,
        "Cl(7)": (1,) * 7,
        "Cl(8)": (1,) * 8,
    }


# Pairs per batch: 10^5 for the small algebras, fewer where a pair has more terms (10^3 in Cl(8),
# the size its target names).
PAIRS = {"Cl(6)": 10_000, "Cl(7)": 3_000, "Cl(8)": 1_000}


def one_thread_times():
    """Each kernel's ns per element on one thread: this script again, in a child pinned to the
    first CPU this process may use, with the same sizes and kernels."""
    import subprocess  # noqa: PLC0415
    import tempfile  # noqa: PLC0415

    cpu = min(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "one.json"
        cmd = [sys.executable, __file__, "--threads", "1", "--json", str(out)]
        cmd += ["--quick"] if ARGS.quick else []
        for o in ARGS.only:
            cmd += ["--only", o]
        subprocess.run(
            cmd,
            check=True,
            stdout=subprocess.DEVNULL,
            preexec_fn=lambda: os.sched_setaffinity(0, {cpu}),
        )
        return {r["kernel"]: r["kernel_ns"] for r in json.loads(out.read_text())["rows"]}


def cpu_times():
    """The machine's CPU time so far, in clock ticks: (user + system, stolen by the hypervisor),
    from /proc/stat, or None where there is none."""
    try:
        fields = Path("/proc/stat").read_text().split("\n", 1)[0].split()[1:]
    except OSError:
        return None
    ticks = [int(f) for f in fields]
    return ticks[0] + ticks[1] + ticks[2], ticks[7] if len(ticks) > 7 else 0


def main():
    global PARALLEL
    quick = ARGS.quick
    T = ARGS.threads
    PARALLEL = numba_parallel(T)
    start_ticks = cpu_times()
    repeats = 3 if quick else 7
    scale = 20 if quick else 1
    rows = []
    rate, rate_how = multiply_rate(T, repeats)

    def wanted(name):
        return not ARGS.only or any(name.startswith(o) for o in ARGS.only)

    def row(name, n, read, write, mults, kernel_s, peers_s, read_only=False):
        bytes_moved = (read + write) * n
        bw = read_bound(read * n, T, repeats) if read_only else copy_bound(bytes_moved, T, repeats)
        cpu = mults * n / rate if rate else None
        bound = max(bw, cpu or 0.0)
        rows.append(
            {
                "kernel": name,
                "elements": n,
                "bytes_per_element": read + write,
                "multiplies_per_element": mults,
                "kernel_ns": kernel_s / n * 1e9,
                "bandwidth_bound_ns": bw / n * 1e9,
                "bandwidth_kind": "read" if read_only else "copy",
                "compute_bound_ns": None if cpu is None else cpu / n * 1e9,
                "ratio_to_bound": kernel_s / bound,
                "peers_ns": {k: v / n * 1e9 for k, v in peers_s.items()},
            }
        )

    if wanted("octonion_mul"):
        n = 1_000_000 // scale
        A, B = rng_rows(n, 8, 1), rng_rows(n, 8, 2)
        out = np.empty_like(A)
        k = best_time(lambda: qn.octonion_mul(A, B, out=out), repeats)
        p = {}
        if numba is not None:
            mul = numba_octonion()
            theirs = np.empty_like(A)
            mul(A, B, theirs)
            assert (theirs.view(np.uint64) == out.view(np.uint64)).all(), "numba loop differs"
            p["numba loop"] = best_time(lambda: mul(A, B, theirs), repeats)
        if quaternion is not None:
            p["numpy-quaternion Cayley-Dickson"] = best_time(cayley_dickson(A, B), repeats)
        row("octonion_mul", n, 128, 64, 64, k, p)

    for name, ufunc, root in (
        ("octonion_norm", qn.octonion_norm, True),
        ("norm_squared", qn.norm_squared, False),
    ):
        if not wanted(name):
            continue
        n = 1_000_000 // scale
        V = rng_rows(n, 8, 3)
        out = np.empty(n)
        k = best_time(lambda u=ufunc, o=out: u(V, out=o), repeats)
        p = {}
        if numba is not None:
            sums = numba_sums(root)
            theirs = np.empty(n)
            sums(V, theirs)
            assert (theirs.view(np.uint64) == out.view(np.uint64)).all(), "numba loop differs"
            p["numba loop"] = best_time(lambda s=sums, t=theirs: s(V, t), repeats)
        row(name, n, 64, 8, 8, k, p, read_only=True)

    if wanted("add"):
        n = 10_000_000 // scale
        a, b = rng_rows(n, 1, 4)[:, 0].copy(), rng_rows(n, 1, 5)[:, 0].copy()
        out = np.empty(n)
        k = best_time(lambda: qn.add(a, b, out=out), repeats)
        p = {"np.add": best_time(lambda: np.add(a, b, out=out), repeats)}
        row("add", n, 16, 8, 0, k, p)

    try:
        from array_workloads import _clifford_fastest  # noqa: PLC0415

        import peers  # noqa: PLC0415

        clifford_missing = peers.clifford_available()
    except Exception as exc:  # the bench runs without the peers
        clifford_missing = str(exc)
    for algebra, sig in signatures().items():
        name = f"geometric_product {algebra}"
        if not wanted(name):
            continue
        dim = 1 << len(sig)
        n = PAIRS[algebra] if algebra in PAIRS else 100_000 // scale
        A, B = rng_rows(n, dim, 6), rng_rows(n, dim, 7)
        s = np.array(sig, dtype=np.int8)
        out = np.empty_like(A)
        k = best_time(lambda: qn.geometric_product(A, B, s, out=out), repeats)
        p = {}
        if clifford_missing is None and sig:
            peer = _clifford_fastest(sig, None)
            At, Bt = peer.theirs(A), peer.theirs(B)
            theirs = np.empty_like(At)
            p["clifford fastest"] = best_time(lambda: peer.run(At, Bt, theirs), repeats)
        # Each term: the factor times a[J], then times b[K].
        row(name, n, 2 * 8 * dim, 8 * dim, 2 * dim * dim, k, p)

    one = one_thread_times() if ARGS.speedup and T > 1 else {}
    for r in rows:
        if r["kernel"] in one:
            r["one_thread_ns"] = one[r["kernel"]]
            r["speedup"] = one[r["kernel"]] / r["kernel_ns"]

    print(f"threads {T}, route {qn._kernel_route}, affinity {sorted(os.sched_getaffinity(0))}")
    if T > 1:
        print("bandwidth bound on T threads: " + ("numba prange" if PARALLEL else "the pool's add"))
    end_ticks = cpu_times()
    if start_ticks and end_ticks:
        busy, stolen = (e - s for e, s in zip(end_ticks, start_ticks, strict=True))
        # On a virtual machine, time the host gave to others while this one's threads were ready.
        print(f"CPU time stolen by the host during the run: {stolen / max(busy + stolen, 1):.0%}")
    print(f"compute bound: {rate_how}" + (f", {rate / 1e9:.2f} G multiplies/s" if rate else ""))
    head = (
        f"{'kernel':28} {'B/el':>6} {'mul/el':>7} {'kernel ns':>10} {'bw ns':>9} {'cpu ns':>9}"
        f" {'x bound':>8}  peers (ns/el, and kernel speed-up)"
    )
    print(head)
    for r in rows:
        cpu = "-" if r["compute_bound_ns"] is None else f"{r['compute_bound_ns']:.2f}"
        peer_text = ", ".join(
            f"{k} {v:.2f} ({v / r['kernel_ns']:.2f}x)" for k, v in r["peers_ns"].items()
        )
        if "speedup" in r:
            peer_text += f"; speed-up {r['speedup']:.2f} = {r['speedup'] / T:.2f} x threads"
        print(
            f"{r['kernel']:28} {r['bytes_per_element']:6d} {r['multiplies_per_element']:7d}"
            f" {r['kernel_ns']:10.2f} {r['bandwidth_bound_ns']:9.2f} {cpu:>9}"
            f" {r['ratio_to_bound']:8.2f}  {peer_text}"
        )
    if ARGS.json:
        Path(ARGS.json).write_text(json.dumps({"threads": T, "rows": rows}, indent=2))


if __name__ == "__main__":
    main()
