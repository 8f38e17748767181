"""Scale-out recipe: qor_numpy on dask arrays, and the list functions sharded, over a Dask cluster.

Arrays: `on_dask(qor_numpy.octonion_mul, da_a, da_b)` is a lazy dask array;
dask runs the gufunc once per block (dask.array.apply_gufunc, the route
dask's own `qor_numpy.octonion_mul(da_a, da_b)` takes, with the output dtype
given, see on_dask), and every element is computed by the same code from
the same inputs as in a local call, so computing it gives the local call's
bits. The core dimensions (the 8 of an octonion, the 2**m of a multivector,
the m of a signature) must each be one chunk: `as_dask` makes them so.
spectral_flow, a plain function, goes through `trajectories`
(dask.array.map_blocks).

Lists: a batch is cut into contiguous shards, each shard runs as one task on
some worker (which spreads it over its own pool of threads), and the shards'
results are put back together in input order, again the single call's
bits. This script checks both.

    python examples/dask_shard.py                          # a local cluster
    python examples/dask_shard.py --scheduler tcp://HOST:8786

Every worker needs qor_spectral_core (with qor_numpy for arrays) installed:
the modules' functions are sent to workers by name, not by value. Start real workers with one Dask
thread each (`dask worker --nthreads 1 ...`): a call holds the interpreter
lock throughout and is parallel inside, over QOR_NUM_THREADS threads, so set
that to the cores a worker may use. spectral_flow_batch calls the C math
library's exp and log: workers whose C libraries differ may differ in the
last bits of its results. geometric_product_n is plain arithmetic and gives
the same bits everywhere.

Needs the `dask` and `numpy` extras: python -m pip install '.[dask,numpy]' from
the repository root, with the python of the venv that runs this script.
"""

from __future__ import annotations

import argparse
import itertools
import os
import random
import struct
import sys
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from typing import Any, TypeVar

import cloudpickle
import qor_runtime
import qor_spectral_core as q
from distributed import Client, LocalCluster, wait

try:  # the array recipe needs NumPy, dask.array and qor_numpy; the list one does not
    import dask.array as da
    import numpy as np
    import qor_numpy as qn
except ImportError:
    da = np = qn = None

T = TypeVar("T")


def shard_ranges(n: int, shards: int) -> list[range]:
    """Cuts 0..n-1 into at most `shards` contiguous, non-empty ranges, in order,
    whose lengths differ by at most one."""
    if shards < 1:
        raise ValueError(f"shards must be at least 1, not {shards}")
    count = min(shards, n)
    bounds = [n * k // count for k in range(count + 1)] if count else [0]
    return [range(lo, hi) for lo, hi in itertools.pairwise(bounds)]


def _call_in_worker(function: Callable[..., T], *args: Any) -> T:
    """Runs one shard. The module's internal failure, qor_runtime.FaultException,
    derives from BaseException so that it ends a plain program; inside a Dask
    worker it would reach the client's event loop and leave the client
    waiting for a result forever (and a multiprocessing.Pool worker it would
    end, losing the task), so it travels as a RuntimeError with the same text."""
    try:
        return function(*args)
    except qor_runtime.FaultException as error:
        raise RuntimeError(str(error)) from None


# Dask pickles a task with the standard pickler, which sends a function by
# name and so would make every worker import this file. _call_in_worker goes
# by value instead: workers then need the module and nothing else.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


class _ByValue:
    """Stands for _call_in_worker in a task and unpickles as its copy."""

    def __call__(self, function: Callable[..., T], *args: Any) -> T:
        return _call_in_worker(function, *args)

    def __reduce__(self) -> tuple[Any, ...]:
        return cloudpickle.loads, (cloudpickle.dumps(_call_in_worker),)


def _run_sharded(
    client: Client,
    function: Callable[..., list[T]],
    items: Sequence[Sequence[Any]],
    shared: tuple[Any, ...],
    shards: int,
) -> list[T]:
    """Calls function(*(item[r] for item in items), *shared) for each shard r
    of the items' common index range and concatenates the results in order.
    A failing shard fails the whole call, the first failing shard in order
    reporting: its message is that of the lowest failing element."""
    n = min((len(item) for item in items), default=0)
    ranges = shard_ranges(n, shards)
    if not ranges:
        # An empty batch: still one call, so that it behaves as the module does.
        return function(*(item[:0] for item in items), *shared)
    # Each shard goes to the cluster once, ahead of the task that reads it.
    scattered = [
        client.scatter([item[r.start : r.stop] for r in ranges], hash=False) for item in items
    ]
    futures = [
        client.submit(_ByValue(), function, *(shard[k] for shard in scattered), *shared, pure=False)
        for k in range(len(ranges))
    ]
    # Waiting for all before reading any makes the reported failure the first
    # in input order, not the first to finish.
    wait(futures)
    out: list[T] = []
    for k, (r, future) in enumerate(zip(ranges, futures)):
        try:
            out.extend(future.result())
        except RuntimeError as error:
            raise RuntimeError(f"shard {k} (items {r.start} to {r.stop - 1}): {error}") from None
    return out


def flow_batch(
    client: Client, starts: Sequence[tuple[float, float]], n_steps: int, shards: int
) -> list[list[tuple[float, float]]]:
    """spectral_flow_batch(starts, n_steps), its starting points spread over the cluster."""
    return _run_sharded(client, q.spectral_flow_batch, [starts], (n_steps,), shards)


def geometric_products(
    client: Client,
    a: Sequence[Sequence[float]],
    b: Sequence[Sequence[float]],
    signature: Sequence[int],
    shards: int,
) -> list[list[float]]:
    """geometric_product_n(a, b, signature), its pairs spread over the cluster.
    As in the single call, pairs run up to the shorter batch."""
    return _run_sharded(client, q.geometric_product_n, [a, b], (list(signature),), shards)


# --- Arrays: qor_numpy on dask arrays ---------------------------------------------


def as_dask(array: Any, rows_per_chunk: int, core_dims: int = 1) -> Any:
    """A dask array of `array` in blocks of `rows_per_chunk` along the first
    axis, its last `core_dims` axes one chunk each, as a gufunc's core
    dimensions must be (dask refuses a core dimension split over chunks)."""
    array = np.asarray(array)
    loop = array.ndim - core_dims
    chunks = tuple([rows_per_chunk] + [-1] * (loop - 1) + [-1] * core_dims) if loop else -1
    return da.from_array(array, chunks=chunks)


def on_dask(ufunc: Any, *arrays: Any) -> Any:
    """ufunc(*arrays) on dask arrays, one call per block, through
    dask.array.apply_gufunc with the output dtypes given.

    Called as ufunc(*arrays), a ufunc of qor_numpy takes the same route
    (qor_numpy tells dask their float64 outputs, which dask could not find
    by calling them on 1-element arrays); this spells it out, for any
    ufunc of float64 outputs that pickles by name. The compact gufuncs of a
    qor_numpy.Algebra are called directly instead: made at run time, they
    have no name to pickle by, and qor_numpy sends their plans."""
    signature = ufunc.signature or (
        ",".join(["()"] * ufunc.nin) + "->" + ",".join(["()"] * ufunc.nout)
    )
    dtypes = np.float64 if ufunc.nout == 1 else (np.float64,) * ufunc.nout
    return da.apply_gufunc(ufunc, signature, *arrays, output_dtypes=dtypes)


def trajectories(x0: Any, y0: Any, n_steps: int) -> Any:
    """qor_numpy.spectral_flow(x0, y0, n_steps) of two 1-D dask arrays with the
    same chunks: each block's starts run as one call, whose trajectories
    add two axes, (n_steps + 1) points of (x, y)."""
    return da.map_blocks(
        qn.spectral_flow,
        x0,
        y0,
        n_steps,
        new_axis=[1, 2],
        chunks=(x0.chunks[0], (n_steps + 1,), (2,)),
        dtype=np.float64,
        meta=np.empty((0, 0, 0)),
    )


def array_runs(
    client: Client, args: argparse.Namespace, signature: list[int]
) -> list[tuple[str, Any, Any]]:
    """(what, on the cluster, local call) for octonion_mul, geometric_product
    and spectral_flow on dask arrays."""
    gen = np.random.default_rng(args.seed)
    pairs, rows = args.pairs, max(1, args.pairs // args.shards)
    a, b = gen.uniform(-1.0, 1.0, size=(2, pairs, 8))
    dim = 2 ** len(signature)
    ga, gb = gen.uniform(-1.0, 1.0, size=(2, pairs, dim))
    sig = np.array(signature, dtype=np.int8)
    x0, y0 = gen.uniform(-5.0, 5.0, size=(2, args.starts))
    starts_rows = max(1, args.starts // args.shards)
    return [
        (
            f"qor_numpy.octonion_mul on dask arrays: {pairs} pairs in chunks of {rows}",
            client.compute(on_dask(qn.octonion_mul, as_dask(a, rows), as_dask(b, rows))).result(),
            qn.octonion_mul(a, b),
        ),
        (
            f"qor_numpy.geometric_product on dask arrays: {pairs} pairs, signature {signature}",
            client.compute(
                on_dask(qn.geometric_product, as_dask(ga, rows), as_dask(gb, rows), sig)
            ).result(),
            qn.geometric_product(ga, gb, sig),
        ),
        (
            f"qor_numpy.spectral_flow on dask arrays: {args.starts} starts x {args.steps} steps",
            client.compute(
                trajectories(as_dask(x0, starts_rows, 0), as_dask(y0, starts_rows, 0), args.steps)
            ).result(),
            qn.spectral_flow(x0, y0, args.steps),
        ),
    ]


@contextmanager
def connect(
    scheduler: str | None, workers: int = 2, threads: int | None = None
) -> Iterator[Client]:
    """A client of the cluster at `scheduler`, or of a new local cluster of
    `workers` worker processes, each computing on `threads` threads (the
    module's QOR_NUM_THREADS; by default the cores shared out)."""
    if scheduler is not None:
        with Client(scheduler) as client:
            yield client
        return
    if threads is None:
        threads = max(1, len(os.sched_getaffinity(0)) // workers)
    with (
        LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            dashboard_address=None,
            env={"QOR_NUM_THREADS": str(threads)},
        ) as cluster,
        Client(cluster) as client,
    ):
        yield client


def float_bits(value: Any) -> bytes:
    """Every float of a nested result, in order, as its IEEE-754 bytes: two
    results are the same bit for bit exactly when these are equal (a NaN
    included, and -0.0 told from 0.0). An array counts by its shape and
    float64 bytes."""
    if np is not None and isinstance(value, np.ndarray):
        return repr(value.shape).encode() + np.ascontiguousarray(value, np.float64).tobytes()
    out = bytearray()

    def walk(v: Any) -> None:
        if isinstance(v, float):
            out.extend(struct.pack("<d", v))
        else:
            out.extend(struct.pack("<q", len(v)))  # the shape counts too
            for x in v:
                walk(x)

    walk(value)
    return bytes(out)


def random_starts(rng: random.Random, n: int) -> list[tuple[float, float]]:
    return [(rng.uniform(-5.0, 5.0), rng.uniform(-5.0, 5.0)) for _ in range(n)]


def random_multivectors(rng: random.Random, n: int, dim: int) -> list[list[float]]:
    # About a third of the coefficients zero, as in sparse multivectors.
    return [
        [rng.choice((0.0, rng.uniform(-1.0, 1.0), rng.uniform(-1.0, 1.0))) for _ in range(dim)]
        for _ in range(n)
    ]


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="an existing cluster's scheduler (default: start a local cluster)",
    )
    parser.add_argument("--workers", type=int, default=2, help="local cluster: worker processes")
    parser.add_argument("--threads", type=int, help="local cluster: QOR_NUM_THREADS of each worker")
    parser.add_argument("--shards", type=int, default=8, help="shards per batch")
    parser.add_argument("--starts", type=int, default=2000, help="starting points")
    parser.add_argument("--steps", type=int, default=100, help="steps per trajectory")
    parser.add_argument("--pairs", type=int, default=1000, help="multivector pairs")
    parser.add_argument(
        "--signature", default="1,1,1,-1", help="the generators' squares, comma-separated"
    )
    parser.add_argument("--seed", type=int, default=2024)
    args = parser.parse_args(argv)

    signature = [int(s) for s in args.signature.split(",") if s.strip()]
    rng = random.Random(args.seed)
    starts = random_starts(rng, args.starts)
    a = random_multivectors(rng, args.pairs, 2 ** len(signature))
    b = random_multivectors(rng, args.pairs, 2 ** len(signature))

    status = 0
    with connect(args.scheduler, args.workers, args.threads) as client:
        n_workers = len(client.nthreads())
        runs = [] if qn is None else array_runs(client, args, signature)
        runs += [
            (
                f"spectral_flow_batch: {len(starts)} starts x {args.steps} steps, "
                + f"{args.shards} shards",
                flow_batch(client, starts, args.steps, args.shards),
                q.spectral_flow_batch(starts, args.steps),
            ),
            (
                f"geometric_product_n: {len(a)} pairs, signature {signature}, {args.shards} shards",
                geometric_products(client, a, b, signature, args.shards),
                q.geometric_product_n(a, b, signature),
            ),
        ]
    if qn is None:
        print("qor_numpy is not installed: the array recipe is left out")
    for what, sharded, single in runs:
        same = float_bits(sharded) == float_bits(single)
        verdict = "identical to" if same else "DIFFERENT from"
        print(f"{what} on {n_workers} workers: {verdict} one local call")
        status |= not same
    return status


if __name__ == "__main__":
    sys.exit(main())
