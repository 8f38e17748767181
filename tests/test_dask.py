"""Running the module in other processes: its functions pickle by reference,
worker processes made by fork, forkserver and spawn compute the very bits of
a local call, examples/dask_shard.py spreads batches over a Dask cluster
and puts them back together in order, bit for bit, and qor_numpy's ufuncs
called on dask arrays compute on the cluster's worker processes the bits of
a local call."""

import functools
import importlib.util
import itertools
import multiprocessing
import pickle
import random
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

import qor_spectral_core as q
from support import array_bits, bits

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "dask_shard.py"

NAN = float("nan")
INF = float("inf")

# Starting points that reach every rule of the step: the floor and mirror of
# y <= 0, the jump above 709.78, infinities and NaN, then ordinary points.
SPECIAL_STARTS = [
    (0.0, 1.0),
    (0.0, 0.0),
    (0.0, -0.0),
    (0.0, -1.0),
    (709.78, 1.0),
    (1000.0, 1.0),
    (-INF, 1.0),
    (INF, INF),
    (NAN, 2.0),
    (1.0, NAN),
    (0.0, 1e-310),
]


def random_starts(rng, n):
    return SPECIAL_STARTS + [(rng.uniform(-5, 5), rng.uniform(-5, 5)) for _ in range(n)]


def random_multivectors(rng, n, dim):
    specials = (0.0, -0.0, NAN, INF, 1e-200, -1e200, 5e-324)
    return [
        [
            rng.choice((0.0, rng.uniform(-2, 2), rng.uniform(-2, 2), rng.choice(specials)))
            for _ in range(dim)
        ]
        for _ in range(n)
    ]


def shards_of(seq, count):
    """seq cut into `count` contiguous pieces (some empty when count > len(seq))."""
    bounds = [len(seq) * k // count for k in range(count + 1)]
    return [seq[lo:hi] for lo, hi in itertools.pairwise(bounds)]


@pytest.mark.parametrize("name", q.__all__)
def test_functions_pickle_by_reference(name):
    function = getattr(q, name)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        payload = pickle.dumps(function, protocol)
        assert pickle.loads(payload) is function, protocol
        # By name: the payload holds the module and the function name, no code.
        assert b"qor_spectral_core" in payload and name.encode() in payload


# --- worker processes ---------------------------------------------------------

FORK_WARNING = "multi-threaded, use of fork"


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_worker_processes_compute_the_same_bits(method):
    rng = random.Random(7)
    starts = random_starts(rng, 60)
    a = random_multivectors(rng, 40, 8)
    b = random_multivectors(rng, 37, 8)  # shorter: pairs stop at its end
    signature = [1, -1, 0]
    # The local calls come first, so this process's worker pool is running
    # when the children are made: a forked child must make a pool of its own.
    expected_flow = q.spectral_flow_batch(starts, 25)
    expected_products = q.geometric_product_n(a, b, signature)
    assert len(expected_products) == 37

    context = multiprocessing.get_context(method)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", DeprecationWarning)
        with context.Pool(2) as pool:
            flow = pool.starmap_async(
                q.spectral_flow_batch, [(part, 25) for part in shards_of(starts, 5)]
            ).get(timeout=120)
            products = pool.starmap_async(
                q.geometric_product_n,
                [(pa, pb, signature) for pa, pb in zip(shards_of(a[:37], 4), shards_of(b, 4))],
            ).get(timeout=120)
    fork_warnings = [w for w in caught if FORK_WARNING in str(w.message)]
    if method == "fork":
        # The interpreter warns because the pool's threads exist in the parent.
        assert fork_warnings and all(w.category is DeprecationWarning for w in fork_warnings)
    else:
        assert not fork_warnings

    assert bits([t for part in flow for t in part]) == bits(expected_flow)
    assert bits([p for part in products for p in part]) == bits(expected_products)


# --- Dask ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def shard():
    """examples/dask_shard.py, imported as a module."""
    pytest.importorskip("distributed", reason="dask.distributed is not installed")
    found = importlib.util.spec_from_file_location("dask_shard", EXAMPLE)
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module  # where its by-value pickling registration looks
    found.loader.exec_module(module)
    yield module
    del sys.modules[found.name]


@pytest.fixture(scope="module")
def client(shard):
    """A client of a local cluster of two worker processes of two threads each."""
    with shard.connect(None, workers=2, threads=2) as c:
        yield c


@pytest.mark.parametrize(
    ("n", "shards"),
    [(0, 3), (1, 1), (5, 5), (10, 3), (3, 7), (100, 1), (100, 8)],
)
def test_shard_ranges_cover_the_range_in_order(shard, n, shards):
    ranges = shard.shard_ranges(n, shards)
    assert [i for r in ranges for i in r] == list(range(n))
    assert len(ranges) == min(n, shards)
    assert all(len(r) > 0 for r in ranges)
    assert max(map(len, ranges), default=0) - min(map(len, ranges), default=0) <= 1


FLOW_CASES = [
    pytest.param(0, 20, 4, id="no-starts"),
    pytest.param(1, 10, 4, id="one-start"),
    pytest.param(40, 30, 1, id="one-shard"),
    pytest.param(40, 30, 6, id="six-shards"),
    pytest.param(5, 3, 50, id="more-shards-than-starts"),
    pytest.param(200, 0, 7, id="no-steps"),
]


@pytest.mark.parametrize(("n_starts", "n_steps", "shards"), FLOW_CASES)
def test_sharded_flow_batch_is_the_single_call(shard, client, n_starts, n_steps, shards):
    starts = random_starts(random.Random(n_starts), max(0, n_starts - len(SPECIAL_STARTS)))[
        :n_starts
    ]
    expected = q.spectral_flow_batch(starts, n_steps)
    got = shard.flow_batch(client, starts, n_steps, shards)
    assert bits(got) == bits(expected)


PRODUCT_CASES = [
    pytest.param([1, 1, 1, -1], 50, 50, 5, id="Cl(3,1)"),
    pytest.param([1, -1, 0], 33, 20, 4, id="degenerate-b-shorter"),
    pytest.param([2, -3], 7, 12, 3, id="scaled-a-shorter"),
    pytest.param([], 9, 9, 2, id="reals"),
    pytest.param([1, 1], 0, 5, 3, id="empty-a"),
]


@pytest.mark.parametrize(("signature", "n_a", "n_b", "shards"), PRODUCT_CASES)
def test_sharded_geometric_product_is_the_single_call(shard, client, signature, n_a, n_b, shards):
    rng = random.Random(len(signature) * 1000 + n_a)
    dim = 2 ** len(signature)
    a = random_multivectors(rng, n_a, dim)
    b = random_multivectors(rng, n_b, dim)
    expected = q.geometric_product_n(a, b, signature)
    got = shard.geometric_products(client, a, b, signature, shards)
    assert len(got) == min(n_a, n_b)
    assert bits(got) == bits(expected)


def test_numpy_shards_are_read_like_the_arrays(shard, client):
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(3)
    a = rng.standard_normal((30, 16))
    b = rng.standard_normal((30, 16))
    signature = [1, 1, -1, -1]
    expected = q.geometric_product_n(a, b, signature)
    assert bits(shard.geometric_products(client, a, b, signature, 4)) == bits(expected)


def test_the_first_failing_shard_is_reported_and_the_cluster_goes_on(shard, client, fault):
    dim = 4
    a = [[1.0, 2.0, 3.0, 4.0] for _ in range(8)]
    b = [[0.5, 0.25, 1.0, 2.0] for _ in range(8)]
    a[3] = [1.0, 2.0, 3.0]  # shard 1 of 4 (pairs 2 and 3): a left operand too short
    b[6] = [1.0]  # shard 3: a right operand too short
    with fault("index out of bounds: the len is 3 but the index is 3"):
        q.geometric_product_n(a, b, [1, 1])

    with pytest.raises(RuntimeError) as info:
        shard.geometric_products(client, a, b, [1, 1], 4)
    assert (
        str(info.value)
        == "shard 1 (items 2 to 3): index out of bounds: the len is 3 but the index is 3"
    )

    # Argument errors are not internal failures: they arrive as they are.
    with pytest.raises(
        TypeError, match=r"^argument 'starts': 'list' object cannot be converted to 'PyTuple'$"
    ):
        shard.flow_batch(client, [(0.0, 1.0), [0.0, 1.0]], 3, 2)

    # The workers survived both.
    good = [[1.0, 0.0, 0.0, 0.0]] * dim
    assert bits(shard.geometric_products(client, good, good, [1, 1], 2)) == bits(
        q.geometric_product_n(good, good, [1, 1])
    )


def test_the_script_runs_against_an_existing_scheduler(shard, client, capsys):
    address = client.scheduler.address
    status = shard.main(
        [
            "--scheduler",
            address,
            "--starts",
            "30",
            "--steps",
            "15",
            "--pairs",
            "25",
            "--shards",
            "3",
        ]
    )
    out = capsys.readouterr().out.splitlines()
    assert status == 0, out
    # Three array runs with qor_numpy, then the two list runs.
    runs = 5 if shard.qn is not None else 2
    verdicts = [line for line in out if "one local call" in line]
    assert len(verdicts) == runs and all(
        line.endswith(": identical to one local call") for line in verdicts
    )
    assert all("on 2 workers" in line for line in verdicts)


# --- Dask arrays: the ufuncs of qor_numpy ---------------------------------------


@pytest.fixture(scope="module")
def qn(shard):
    pytest.importorskip("dask.array", reason="dask.array is not installed")
    if shard.qn is None:
        pytest.skip("qor_numpy is not installed")
    return shard.qn


def special_array(np, rng, shape):
    """Uniform values with zeros of both signs, NaN, infinities and
    subnormals among them."""
    values = rng.uniform(-2.0, 2.0, size=shape)
    specials = np.array([0.0, -0.0, np.nan, np.inf, -np.inf, 5e-324, 1e300])
    mask = rng.random(shape) < 0.2
    values[mask] = rng.choice(specials, size=int(mask.sum()))
    return values


@pytest.mark.parametrize(
    ("shape_a", "rows_a", "shape_b", "rows_b"),
    [
        pytest.param((100, 8), 30, (100, 8), 30, id="uneven-chunks"),
        pytest.param((64, 8), 64, (64, 8), 64, id="one-chunk"),
        pytest.param((5, 12, 8), 2, (12, 8), 12, id="broadcast-a-stack"),
        pytest.param((40, 8), 7, (8,), 1, id="one-right-octonion"),
    ],
)
def test_octonion_mul_on_dask_arrays_is_the_local_call(
    shard, client, qn, shape_a, rows_a, shape_b, rows_b
):
    import dask.array as da
    import numpy as np

    rng = np.random.default_rng(len(shape_a) * 100 + rows_a)
    a = special_array(np, rng, shape_a)
    b = special_array(np, rng, shape_b)
    lazy = shard.on_dask(qn.octonion_mul, shard.as_dask(a, rows_a), shard.as_dask(b, rows_b))
    assert isinstance(lazy, da.Array)  # routed through dask, not computed here
    assert lazy.numblocks[0] == -(-shape_a[0] // rows_a)
    got = client.compute(lazy).result()
    assert array_bits(got) == array_bits(qn.octonion_mul(a, b))


# Every ufunc of qor_numpy called as it is on dask arrays: (name, the
# arrays' shapes, rows per chunk of each, extra NumPy operands).
DIRECT_CASES = [
    pytest.param("octonion_mul", [(100, 8), (100, 8)], [30, 30], [], id="octonion_mul"),
    pytest.param("octonion_mul", [(5, 12, 8), (12, 8)], [2, 12], [], id="octonion_mul-broadcast"),
    pytest.param("geometric_product", [(70, 16), (70, 16)], [16, 16], [[1, 1, -1, 0]],
                 id="geometric_product"),
    pytest.param("geometric_product", [(40, 32), (32,)], [7, 32], [[1, 1, 1, 1, -1]],
                 id="geometric_product-one-right"),
    pytest.param("spectral_flow_step", [(90,), (90,)], [25, 25], [], id="spectral_flow_step"),
    pytest.param("add", [(90, 3), (90, 3)], [25, 25], [], id="add"),
    pytest.param("octonion_norm", [(90, 8)], [25], [], id="octonion_norm"),
    pytest.param("norm_squared", [(90, 24)], [25], [], id="norm_squared"),
]


@pytest.mark.parametrize(("name", "shapes", "rows", "extra"), DIRECT_CASES)
def test_every_ufunc_called_directly_on_dask_arrays_is_the_local_call(
    shard, client, qn, name, shapes, rows, extra
):
    import dask.array as da
    import numpy as np

    ufunc = getattr(qn, name)
    rng = np.random.default_rng(sum(map(len, shapes)) * 10 + len(name))
    arrays = [special_array(np, rng, shape) for shape in shapes]
    core = 0 if ufunc.signature is None else 1
    lazy_arrays = [shard.as_dask(a, r, core if a.ndim > 1 else 0) for a, r in zip(arrays, rows)]
    operands = [np.array(e, dtype=np.int8) for e in extra]
    lazy = ufunc(*lazy_arrays, *operands)
    expected = ufunc(*arrays, *operands)
    results = lazy if isinstance(lazy, tuple) else (lazy,)
    expected = expected if isinstance(expected, tuple) else (expected,)
    assert len(results) == ufunc.nout
    assert all(isinstance(r, da.Array) for r in results)  # nothing computed yet
    assert all(r.dtype == np.float64 for r in results)
    got = client.compute(list(results), sync=True)
    for g, want in zip(got, expected):
        assert array_bits(g) == array_bits(want)


def test_direct_calls_leave_other_ufuncs_and_out_to_dask(shard, qn):
    import dask.array as da
    import numpy as np

    a = np.arange(24.0).reshape(3, 8)
    lazy = shard.as_dask(a, 2)
    # NumPy's own ufuncs keep dask's route.
    assert array_bits(np.multiply(lazy, lazy).compute()) == array_bits(a * a)
    # A chunked core dimension is refused as dask refuses it.
    split = da.from_array(a, chunks=(2, 4))
    with pytest.raises(ValueError, match="consists of multiple chunks"):
        qn.octonion_mul(split, split)


# The hook goes into dask when qor_numpy is imported, or when dask.array is
# imported later: both orders, in a process of their own.
IMPORT_ORDER = """
import sys
first, second = sys.argv[1:]
__import__(first)
__import__(second)
import numpy as np
import dask.array as da
import qor_numpy as qn
a = np.linspace(-2.0, 2.0, 80).reshape(10, 8)
x = da.from_array(a, chunks=(3, 8))
sig = np.array([1, 1, -1], dtype=np.int8)
checks = [
    (qn.octonion_mul(x, x), qn.octonion_mul(a, a)),
    (qn.geometric_product(x, x, sig), qn.geometric_product(a, a, sig)),
    (qn.spectral_flow_step(x, x)[1], qn.spectral_flow_step(a, a)[1]),
]
for lazy, want in checks:
    assert isinstance(lazy, da.Array), type(lazy)
    got = lazy.compute(scheduler="synchronous")
    assert got.tobytes() == want.tobytes()
loader = sys.modules["dask.array.core"].__loader__
assert type(loader).__module__ != "qor_numpy._dask", loader
print("direct calls work")
"""


@pytest.mark.parametrize("order", [("dask.array", "qor_numpy"), ("qor_numpy", "dask.array")])
def test_direct_calls_work_whichever_is_imported_first(qn, tmp_path, order):
    done = subprocess.run(
        [sys.executable, "-c", IMPORT_ORDER, *order],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout.strip() == "direct calls work"


def test_norms_add_and_step_on_dask_arrays_are_the_local_calls(shard, client, qn):
    import numpy as np

    rng = np.random.default_rng(11)
    v = special_array(np, rng, (90, 8))
    w = special_array(np, rng, (90, 8))
    dv, dw = shard.as_dask(v, 25), shard.as_dask(w, 25)
    # The reductions and add work called directly, and through on_dask.
    lazy = [qn.octonion_norm(dv), qn.norm_squared(dv), qn.add(dv, dw)]
    lazy += [shard.on_dask(f, dv) for f in (qn.octonion_norm, qn.norm_squared)]
    lazy += [shard.on_dask(qn.add, dv, dw), *shard.on_dask(qn.spectral_flow_step, dv, dw)]
    expected = [qn.octonion_norm(v), qn.norm_squared(v), qn.add(v, w)]
    expected += [qn.octonion_norm(v), qn.norm_squared(v), qn.add(v, w)]
    expected += list(qn.spectral_flow_step(v, w))
    got = client.compute(lazy, sync=True)
    assert len(got) == len(expected) == 8
    for g, want in zip(got, expected):
        assert array_bits(g) == array_bits(want)


@pytest.mark.parametrize("signature", [[1, 1, 1, 0], [1, 1, 1, 1, -1], [1, -1, 0]])
def test_geometric_product_on_dask_arrays_is_the_local_call(shard, client, qn, signature):
    import numpy as np

    rng = np.random.default_rng(len(signature))
    dim = 2 ** len(signature)
    a = special_array(np, rng, (70, dim))
    b = special_array(np, rng, (70, dim))
    sig = np.array(signature, dtype=np.int8)
    lazy = shard.on_dask(qn.geometric_product, shard.as_dask(a, 16), shard.as_dask(b, 16), sig)
    got = client.compute(lazy).result()
    assert array_bits(got) == array_bits(qn.geometric_product(a, b, sig))


def test_trajectories_on_dask_arrays_are_the_local_call(shard, client, qn):
    import numpy as np

    starts = [s for s in SPECIAL_STARTS] + [(0.5 * i - 3.0, 1.0 - 0.25 * i) for i in range(30)]
    x0 = np.array([s[0] for s in starts])
    y0 = np.array([s[1] for s in starts])
    lazy = shard.trajectories(shard.as_dask(x0, 6, 0), shard.as_dask(y0, 6, 0), 12)
    assert lazy.shape == (len(starts), 13, 2)
    got = client.compute(lazy).result()
    assert array_bits(got) == array_bits(qn.spectral_flow(x0, y0, 12))


def test_spectral_flow_called_directly_on_dask_arrays_is_the_local_call(shard, client, qn):
    import dask.array as da
    import numpy as np

    x0 = np.array([s[0] for s in SPECIAL_STARTS] + [0.25 * i - 2.0 for i in range(25)])
    y0 = np.array([s[1] for s in SPECIAL_STARTS] + [1.0 - 0.125 * i for i in range(25)])
    grid = np.linspace(-1.0, 1.0, 12).reshape(3, 4)
    poisoned = da.from_array(x0, chunks=6).map_blocks(_poisoned, dtype=x0.dtype)
    lazy = [
        qn.spectral_flow(shard.as_dask(x0, 6, 0), shard.as_dask(y0, 6, 0), 9),
        qn.spectral_flow(shard.as_dask(x0, 6, 0), 0.5, 9),  # broadcast against a number
        qn.spectral_flow(da.from_array(grid, chunks=(1, 4)), grid[0], 3),
        qn.spectral_flow(poisoned, 0.5, 9),  # nothing computed at the call
    ]
    assert all(isinstance(r, da.Array) for r in lazy)
    assert [r.shape for r in lazy] == [(36, 10, 2), (36, 10, 2), (3, 4, 4, 2), (36, 10, 2)]
    got = client.compute(lazy[:3], sync=True)
    expected = [qn.spectral_flow(x0, y0, 9), qn.spectral_flow(x0, 0.5, 9), qn.spectral_flow(grid, grid[0], 3)]
    assert [array_bits(g) for g in got] == [array_bits(e) for e in expected]
    # The function's own refusals, at the call.
    with pytest.raises(ValueError, match="n_steps"):
        qn.spectral_flow(shard.as_dask(x0, 6, 0), y0, -1)
    with pytest.raises(TypeError):
        qn.spectral_flow(da.zeros(4, dtype=complex), da.zeros(4), 2)


def test_a_core_dimension_split_over_chunks_is_refused(shard, qn):
    import dask.array as da
    import numpy as np

    a = da.from_array(np.ones((10, 8)), chunks=(5, 4))
    with pytest.raises(ValueError, match="consists of multiple chunks"):
        shard.on_dask(qn.octonion_mul, a, a)


# --- the geometric-algebra toolkit on dask arrays -----------------------------
#
# The compact gufuncs that Algebra methods make, and the PGA and CGA helpers:
# called on dask arrays they return dask arrays whose blocks the cluster's
# worker processes compute, the local call's bits; nothing is computed before.

# (name, the gufunc made from the models); its operands are read from the
# gufunc's own signature.
COMPACT_CASES = [
    ("pga-outer-vectors", lambda pga, cga: pga.outer(pga.vectors(), pga.vectors())),
    ("pga-geometric-even", lambda pga, cga: pga.geometric(pga.even(), pga.even())),
    ("pga-geometric-into", lambda pga, cga: pga.geometric(pga.vectors(), pga.even(), into=pga.odd())),
    ("pga-left-contraction", lambda pga, cga: pga.left_contraction(pga.vectors(), pga.blades(grades=2))),
    ("pga-right-contraction", lambda pga, cga: pga.right_contraction(pga.blades(grades=2), pga.vectors())),
    ("pga-scalar-product", lambda pga, cga: pga.scalar_product(pga.even(), pga.even())),
    ("pga-sandwich", lambda pga, cga: pga.sandwich(pga.motor_set, pga.point_set)),
    ("pga-reverse", lambda pga, cga: pga.reverse(pga.motor_set)),
    ("pga-involute", lambda pga, cga: pga.involute(pga.all())),
    ("pga-conjugate", lambda pga, cga: pga.conjugate(pga.all())),
    ("pga-grade-projection", lambda pga, cga: pga.grade_projection(pga.all(), [0, 2])),
    ("pga-to-dense", lambda pga, cga: pga.to_dense(pga.even())),
    ("pga-from-dense", lambda pga, cga: pga.from_dense(pga.even())),
    ("cga-geometric-vectors", lambda pga, cga: cga.geometric(cga.vectors(), cga.vectors())),
    ("cga-sandwich", lambda pga, cga: cga.sandwich(cga.vectors(), cga.vectors(), into=cga.vectors())),
    # An algebra of the user's own, not one of the models.
    ("cl31-geometric", lambda pga, cga: cl31().geometric(cl31().even(), cl31().vectors())),
    ("cl31-convert", lambda pga, cga: cl31().convert(cl31().vectors(), cl31().blades(["e4", "e1", "e123"]))),
]


def cl31():
    import qor_numpy

    return qor_numpy.Algebra([1, 1, 1, -1])


@pytest.fixture(scope="module")
def models(qn):
    return qn.PGA(), qn.CGA()


def core_sizes(ufunc):
    inputs = ufunc.signature.split("->")[0]
    return [int(size) for size in inputs.strip("()").split("),(")]


@pytest.mark.parametrize(("name", "make"), COMPACT_CASES, ids=[c[0] for c in COMPACT_CASES])
def test_compact_gufuncs_on_dask_arrays_are_the_local_call(shard, client, qn, models, name, make):
    import dask.array as da
    import numpy as np

    gufunc = make(*models)
    rng = np.random.default_rng(len(name))
    arrays = [special_array(np, rng, (45, size)) for size in core_sizes(gufunc)]
    lazy = [shard.as_dask(x, 10) for x in arrays]
    # Every operand a dask array; then the first, the others one NumPy row
    # broadcast over it.
    rows = [x[7] for x in arrays[1:]]
    results = [gufunc(*lazy), gufunc(lazy[0], *rows)]
    for result in results:
        assert isinstance(result, da.Array) and result.dtype == np.float64
        assert result.numblocks[0] == 5  # a task per block: nothing computed yet
    got = client.compute(results, sync=True)
    assert array_bits(got[0]) == array_bits(gufunc(*arrays))
    assert array_bits(got[1]) == array_bits(gufunc(arrays[0], *rows))


def unit_quaternions(np, rng, n):
    q = rng.standard_normal((n, 4))
    return q / np.sqrt((q * q).sum(axis=-1, keepdims=True))


# (name, the call on models and operands, operand shapes): each operand an
# array of rows; the call is made with every operand a dask array, then with
# only the first one.
HELPER_CASES = [
    ("points", lambda pga, cga, x: pga.points(x), [3]),
    ("directions", lambda pga, cga, x: pga.directions(x), [3]),
    ("to_points", lambda pga, cga, p: pga.to_points(p), [4]),
    ("to_directions", lambda pga, cga, p: pga.to_directions(p), [4]),
    ("rotor-quaternion", lambda pga, cga, q: pga.rotor(q), ["unit4"]),
    ("rotor-axis-angle", lambda pga, cga, a, t: pga.rotor(axis=a, angle=t), [3, 0]),
    ("translator", lambda pga, cga, t: pga.translator(t), [3]),
    ("motor", lambda pga, cga, q, t: pga.motor(q, t), ["unit4", 3]),
    ("motor-axis-angle", lambda pga, cga, t, a, r: pga.motor(translation=t, axis=a, angle=r), [3, 3, 0]),
    ("compose", lambda pga, cga, m1, m2: pga.compose(m1, m2), ["motor", "motor"]),
    ("apply", lambda pga, cga, m, x: pga.apply(m, x), ["motor", 3]),
    ("up", lambda pga, cga, x: cga.up(x), [3]),
    ("down", lambda pga, cga, v: cga.down(v), [5]),
    ("sphere", lambda pga, cga, c, r: cga.sphere(c, r), [3, 0]),
    ("reflect", lambda pga, cga, s, x: cga.reflect(s, x), ["sphere", 3]),
    ("interpolate", lambda pga, cga, m1, m2, t: pga.interpolate(m1, m2, t), ["motor", "motor", 0]),
    ("matrix", lambda pga, cga, m: pga.matrix(m), ["motor"]),
    ("apply-via-matrix", lambda pga, cga, m, x: pga.apply(m, x, via="matrix"), ["motor", 3]),
    ("apply_matrix", lambda pga, cga, r, x: pga.apply_matrix(r, x), ["matrix", 3]),
    ("plane", lambda pga, cga, n, d: pga.plane(n, d), [3, 0]),
    ("join", lambda pga, cga, p, q: pga.join(p, q), [4, 4]),
    ("line", lambda pga, cga, p, q: pga.line(p, q), [3, 3]),
    ("meet", lambda pga, cga, a, b: pga.meet(a, b), [4, 4]),
    ("project-plane", lambda pga, cga, x, p: pga.project(x, p), [3, 4]),
    ("project-line", lambda pga, cga, x, g: pga.project(x, line=g), [3, 6]),
    ("distance-points", lambda pga, cga, x, y: pga.distance(x, y), [3, 3]),
    ("distance-plane", lambda pga, cga, x, p: pga.distance(x, plane=p), [3, 4]),
    ("angle", lambda pga, cga, a, b: pga.angle(a, b), [4, 4]),
    ("line_angle", lambda pga, cga, a, b: pga.line_angle(a, b), [6, 6]),
    ("points-2d", lambda pga, cga, x: pga2().points(x), [2]),
    ("directions-2d", lambda pga, cga, x: pga2().directions(x), [2]),
    ("to_points-2d", lambda pga, cga, p: pga2().to_points(p), [3]),
    ("line-2d", lambda pga, cga, n, d: pga2().line(n, d), [2, 0]),
    ("rotor-2d", lambda pga, cga, t: pga2().rotor(t), [0]),
    ("translator-2d", lambda pga, cga, t: pga2().translator(t), [2]),
    ("motor-2d", lambda pga, cga, r, t: pga2().motor(r, t), [0, 2]),
    ("compose-2d", lambda pga, cga, a, b: pga2().compose(a, b), [4, 4]),
    ("apply-2d", lambda pga, cga, m, x: pga2().apply(m, x), [4, 2]),
    ("join-2d", lambda pga, cga, p, q: pga2().join(p, q), [3, 3]),
    ("meet-2d", lambda pga, cga, a, b: pga2().meet(a, b), [3, 3]),
    ("distance-2d", lambda pga, cga, x, y: pga2().distance(x, y), [2, 2]),
    ("distance-2d-line", lambda pga, cga, x, g: pga2().distance(x, line=g), [2, 3]),
    ("angle-2d", lambda pga, cga, a, b: pga2().angle(a, b), [3, 3]),
    ("translator-cga", lambda pga, cga, t: cga.translator(t), [3]),
    ("rotor-cga", lambda pga, cga, q: cga.rotor(q), ["unit4"]),
    ("rotor-cga-axis-angle", lambda pga, cga, a, t: cga.rotor(axis=a, angle=t), [3, 0]),
    ("dilator-cga", lambda pga, cga, s: cga.dilator(s), [0]),
    ("motor-cga", lambda pga, cga, q, t: cga.motor(q, t), ["unit4", 3]),
    ("compose-cga", lambda pga, cga, a, b: cga.compose(a, b), [16, 16]),
    ("apply-cga", lambda pga, cga, m, x: cga.apply(m, x), [16, 3]),
    ("apply-cga-odd", lambda pga, cga, s, x: cga.apply(s, x), ["sphere", 3]),
    ("distance-cga", lambda pga, cga, a, b: cga.distance(a, b), [3, 3]),
    ("point_pair-cga", lambda pga, cga, a, b: cga.point_pair(a, b), [3, 3]),
    ("circle-cga", lambda pga, cga, a, b, c: cga.circle(a, b, c), [3, 3, 3]),
    ("line-cga", lambda pga, cga, a, b: cga.line(a, b), [3, 3]),
    ("plane-cga", lambda pga, cga, a, b, c: cga.plane(a, b, c), [3, 3, 3]),
]


@functools.cache
def pga2():
    import qor_numpy

    return qor_numpy.PGA(2)


def helper_operands(np, rng, models, kinds, n):
    pga, cga = models
    made = []
    for kind in kinds:
        if kind == "unit4":
            made.append(unit_quaternions(np, rng, n))
        elif kind == "motor":
            made.append(pga.motor(unit_quaternions(np, rng, n), rng.uniform(-3, 3, (n, 3))))
        elif kind == "matrix":
            made.append(pga.matrix(pga.motor(unit_quaternions(np, rng, n), rng.uniform(-3, 3, (n, 3)))))
        elif kind == "sphere":
            made.append(cga.sphere(rng.uniform(-3, 3, (n, 3)), rng.uniform(0.5, 2, n)))
        else:
            made.append(special_array(np, rng, (n, kind) if kind else (n,)))
    return made


@pytest.mark.parametrize(("name", "call", "kinds"), HELPER_CASES, ids=[c[0] for c in HELPER_CASES])
def test_model_helpers_on_dask_arrays_are_the_local_call(shard, client, qn, models, name, call, kinds):
    import dask.array as da
    import numpy as np

    rng = np.random.default_rng(len(name) + 100)
    operands = helper_operands(np, rng, models, kinds, 40)
    lazy = [shard.as_dask(x, 9, min(x.ndim - 1, 1)) for x in operands]
    # Every operand a dask array; then the first, the others one NumPy row
    # broadcast over it.
    rows = [x[3] for x in operands[1:]]
    with np.errstate(all="ignore"):
        expected = [call(*models, *operands), call(*models, operands[0], *rows)]
        results = [call(*models, *lazy), call(*models, lazy[0], *rows)]
    for result in results:
        assert isinstance(result, da.Array), type(result)
        assert result.numblocks[0] == 5 and result.dtype == np.float64
    got = client.compute(results, sync=True)
    assert [array_bits(g) for g in got] == [array_bits(e) for e in expected]


def _poisoned(block):
    raise AssertionError("a block was computed")


@pytest.mark.parametrize(("name", "call", "kinds"), HELPER_CASES, ids=[c[0] for c in HELPER_CASES])
def test_model_helpers_compute_nothing_until_asked(qn, models, name, call, kinds):
    # Operands whose blocks fail when computed: the call must only build tasks.
    import dask.array as da
    import numpy as np

    operands = helper_operands(np, np.random.default_rng(0), models, kinds, 12)
    poisoned = [da.from_array(x, chunks=(4,) + x.shape[1:]).map_blocks(_poisoned, dtype=x.dtype) for x in operands]
    result = call(*models, *poisoned)
    assert isinstance(result, da.Array) and result.shape[0] == 12
    with pytest.raises(AssertionError, match="a block was computed"):
        result.compute(scheduler="synchronous")


def test_toolkit_misuse_on_dask_arrays_is_refused_before_computing(qn, models):
    import dask.array as da
    import numpy as np

    pga, cga = models
    points = da.zeros((10, 3), chunks=(5, 3))
    motors = da.from_array(np.tile(pga.motor(translation=[1.0, 2.0, 3.0]), (10, 1)), chunks=(5, 8))
    outer = pga.outer(pga.vectors(), pga.vectors())
    vectors = da.zeros((10, 4), chunks=(5, 4))
    # out= cannot receive blocks computed elsewhere; ufunc methods other than a call.
    with pytest.raises(TypeError, match=r"outer\(.*\): out= .* use the dask array it returns"):
        outer(vectors, vectors, out=np.empty((10, 6)))
    with pytest.raises(TypeError, match=r"octonion_mul: out= .* use the dask array it returns"):
        qn.octonion_mul(da.zeros((4, 8)), da.zeros((4, 8)), out=da.zeros((4, 8)))
    with pytest.raises(TypeError, match=r"compose: out= .* use the dask array it returns"):
        pga.compose(motors, motors, out=np.empty((10, 8)))
    with pytest.raises(TypeError, match=r"add\.reduce does not take dask arrays.*map_blocks"):
        qn.add.reduce(points)
    # A wrong last axis is refused at the call, as for NumPy arrays.
    with pytest.raises(ValueError, match=r"apply: expected an array of shape \(\.\.\., 3\), got \(10, 4\)"):
        pga.apply(motors, vectors)
    with pytest.raises(ValueError, match=r"to_points: expected an array of shape \(\.\.\., 4\), got \(10, 3\)"):
        pga.to_points(points)
    with pytest.raises(ValueError, match="with different lengths in arrays"):
        outer(da.zeros((10, 5), chunks=(5, 5)), vectors)
    # A core dimension over several chunks: dask's own refusal.
    with pytest.raises(ValueError, match="consists of multiple chunks"):
        cga.up(da.zeros((10, 3), chunks=(5, 2)))


def test_models_pickle_as_new_models(qn, models):
    for model in (*models, qn.PGA(2)):
        copy = pickle.loads(pickle.dumps(model))
        assert type(copy) is type(model) and copy == model and copy is not model


def test_every_model_helper_over_arrays_takes_dask_arrays(qn):
    # A helper added to PGA or CGA without its dask route would compute a dask
    # argument eagerly (NumPy's asarray): each one defined by the models is
    # listed in HELPER_CASES and wrapped by qor_numpy._dask.lazy.
    import inspect

    defined = {
        name
        for model in (qn.PGA, type(qn.PGA(2)), qn.CGA)
        for name, member in vars(model).items()
        if inspect.isfunction(member) and not name.startswith("_")
    }
    covered = {case[0].split("-")[0] for case in HELPER_CASES}
    assert defined == covered
    routed = qn._dask.lazy("()")(lambda self: None).__code__
    for name in defined:
        for model in (qn.PGA, type(qn.PGA(2)), qn.CGA):
            if name in vars(model):
                assert vars(model)[name].__code__ is routed, (model, name)


# The norms, inverses, roots, exp and log are composites of several gufuncs:
# each is rebuilt from its algebra and blade set in the worker.
COMPOSITE_CASES = [
    ("norm", lambda pga: pga.norm(pga.motor_set)),
    ("normalize", lambda pga: pga.normalize(pga.motor_set)),
    ("inverse", lambda pga: pga.inverse(pga.motor_set)),
    ("exp", lambda pga: pga.exp(pga.blades(grades=2))),
    # into=: the callable's own recipe names the set, rebuilt in the worker.
    ("normalize-into", lambda pga: pga.normalize(pga.motor_set, pga.blades(["e0123", "1", "e1"]))),
    ("log-into", lambda pga: pga.log(pga.motor_set, pga.blades(["e12", "e01"]))),
]


@pytest.mark.parametrize(("name", "make"), COMPOSITE_CASES, ids=[c[0] for c in COMPOSITE_CASES])
def test_composites_on_dask_arrays_are_lazy_and_the_local_call(shard, client, qn, models, name, make):
    import dask.array as da
    import numpy as np

    pga = models[0]
    fn = make(pga)
    x = np.random.default_rng(len(name)).uniform(-2, 2, (30, len(fn.inputs[0])))
    with np.errstate(all="ignore"):
        expected = fn(x)
    lazy = fn(shard.as_dask(x, 7, 1))
    assert isinstance(lazy, da.Array) and lazy.numblocks[0] == 5
    assert array_bits(client.compute(lazy, sync=True)) == array_bits(expected)
    poisoned = da.from_array(x, chunks=(6, x.shape[1])).map_blocks(_poisoned, dtype=x.dtype)
    with pytest.raises(AssertionError, match="a block was computed"):
        fn(poisoned).compute(scheduler="synchronous")
    what = name.split("-")[0]
    with pytest.raises(TypeError, match=rf"{what}: out= .* use the dask array it returns"):
        fn(poisoned, out=np.empty_like(expected))
    with pytest.raises(ValueError, match=rf"{what}: operand 0 needs a last axis"):
        fn(da.zeros((6, len(fn.inputs[0]) + 1), chunks=(3, len(fn.inputs[0]) + 1)))


def test_the_versor_action_on_dask_arrays_is_the_local_call(shard, client, qn, models):
    # Two operands, one a NumPy row broadcast over the other's blocks.
    import dask.array as da
    import numpy as np

    cga = models[1]
    fn = cga.transform(cga.vector_set, cga.pair_set, into=cga.pair_set)
    rng = np.random.default_rng(8)
    v, x = rng.uniform(-2, 2, (30, 5)), rng.uniform(-2, 2, (30, 10))
    with np.errstate(all="ignore"):
        expected = [fn(v, x), fn(v, x[3])]
    lazy = [fn(shard.as_dask(v, 7, 1), shard.as_dask(x, 7, 1)), fn(shard.as_dask(v, 7, 1), x[3])]
    assert all(isinstance(r, da.Array) and r.numblocks[0] == 5 for r in lazy)
    got = client.compute(lazy, sync=True)
    assert [array_bits(g) for g in got] == [array_bits(e) for e in expected]


def test_compact_gufuncs_on_float32_dask_arrays_keep_float32(client, qn, models):
    # float32 operands are computed in float32: the dask array says so before
    # it is computed, and its blocks are the local call's.
    import dask.array as da
    import numpy as np

    pga = models[0]
    outer = pga.outer(pga.vectors(), pga.vectors())
    x = np.random.default_rng(5).uniform(-2, 2, (20, 4)).astype(np.float32)
    lazy = outer(da.from_array(x, chunks=(5, 4)), da.from_array(x[::-1].copy(), chunks=(5, 4)))
    expected = outer(x, x[::-1].copy())
    assert lazy.dtype == expected.dtype == np.float32
    got = client.compute(lazy, sync=True)
    assert got.dtype == np.float32 and got.tobytes() == expected.tobytes()
    # One float64 operand: float64, as the ufunc gives.
    assert outer(da.from_array(x, chunks=(5, 4)), x[3].astype(np.float64)).dtype == np.float64
