"""Threads replacing the items of input lists while other threads read them.

Two threads keep doing `batch[i] = [c] * k` (k of 7, 8 or 9; c from VALUES) on
a list of 2,000 octonions while four threads call `octonion_mul_n(batch,
batch)` and `octonion_norm_n(batch)` on it. A call on a list with a row of 7
faults, and one almost always has such a row; so the same threads also
replace rows of a second list, `wide`, with rows of 8 or 9 only, and the
callers multiply it too, so that products are checked as well. Every call
must either return a result computed from rows the list held (each element
is one of the products or norms of rows of VALUES) or raise the bounds
FaultException of a short row; anything else, and any crash, is a failure. Run as a program (on a
free-threaded build with PYTHON_GIL=0, the lock off) or by
tests/test_free_threading.py:

    python tests/list_mutation_race.py [--calls N | --seconds S]

It prints one JSON line: the calls made, the results checked (products and
norms apart), the FaultExceptions seen, and whether the interpreter lock was on.
"""

import argparse
import json
import random
import sys
import threading
import time

import qor_runtime
import qor_spectral_core as q

VALUES = (1.0, -2.0, 0.5)
SIZE = 2_000
CALLERS = 4
MUTATORS = 2


def expected():
    """The bits each element of a result may have: rows are constant, so an
    element is the product or norm of rows of VALUES, of any length a row
    may have (a product of a row of 7 faults instead)."""
    products = {
        tuple(v.hex() for v in q.octonion_mul_n([[c] * k], [[d] * j])[0])
        for c in VALUES for d in VALUES for k in (8, 9) for j in (8, 9)
    }
    norms = {q.octonion_norm_n([[c] * k])[0].hex() for c in VALUES for k in (7, 8, 9)}
    return products, norms


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--calls", type=int, default=None, help="calls per caller thread")
    group.add_argument("--seconds", type=float, default=None, help="how long the callers run")
    args = parser.parse_args(argv)
    calls = args.calls if args.calls is not None else (None if args.seconds else 100)

    products, norms = expected()
    batch = [[VALUES[i % len(VALUES)]] * 8 for i in range(SIZE)]
    wide = [row[:] for row in batch]
    done = threading.Event()
    start = threading.Barrier(CALLERS + MUTATORS)
    lock = threading.Lock()
    tally = {"calls": 0, "checked": 0, "products": 0, "faults": 0}
    problems = []

    def mutator(seed):
        rng = random.Random(seed)
        start.wait()
        while not done.is_set():
            batch[rng.randrange(SIZE)] = [rng.choice(VALUES)] * rng.choice((7, 8, 9))
            wide[rng.randrange(SIZE)] = [rng.choice(VALUES)] * rng.choice((8, 9))

    def check(result, allowed, key):
        if len(result) != SIZE:
            return f"{len(result)} results for {SIZE} rows"
        bad = [i for i, r in enumerate(result) if key(r) not in allowed]
        return f"elements {bad[:5]} were computed from no row the list held" if bad else None

    def caller(k):
        start.wait()
        deadline = time.monotonic() + args.seconds if args.seconds else None
        made = checked = products_checked = faults = 0
        while (made < calls) if calls is not None else (time.monotonic() < deadline):
            made += 1
            try:
                which = (made + k) % 3
                if which == 0:
                    problem = check(q.octonion_norm_n(batch), norms, lambda r: r.hex())
                else:
                    rows = batch if which == 1 else wide
                    problem = check(q.octonion_mul_n(rows, rows), products,
                                    lambda r: tuple(v.hex() for v in r))
                checked += 1
                products_checked += which != 0
            except qor_runtime.FaultException as e:
                # A row of 7 read: index 7 of a row of length 7.
                problem = None if "index out of bounds" in str(e) else f"FaultException: {e}"
                faults += 1
            except BaseException as e:  # reported below
                problem = f"{type(e).__name__}: {e}"
            if problem:
                with lock:
                    problems.append(problem)
                break
        with lock:
            tally["calls"] += made
            tally["checked"] += checked
            tally["products"] += products_checked
            tally["faults"] += faults

    threads = [threading.Thread(target=mutator, args=(s,)) for s in range(MUTATORS)]
    callers = [threading.Thread(target=caller, args=(k,)) for k in range(CALLERS)]
    for t in threads + callers:
        t.start()
    for t in callers:
        t.join()
    done.set()
    for t in threads:
        t.join()
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    print(json.dumps({**tally, "gil": gil, "problems": problems[:10]}))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
