"""qor_runtime, the home of FaultException: the class it gives is the one the
library raises, whichever comes first; looking it up there makes it, importing
makes nothing; and so a FaultException pickles, crosses to a process that
never imported qor_spectral_core, and comes back from a ProcessPoolExecutor
worker with its message. multiprocessing.Pool loses a BaseException with its
worker, so there the failure is translated inside the worker, as the recipe
of examples/dask_shard.py does."""

import importlib
import json
import os
import pickle
import sys
import textwrap
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

OK8 = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]
BOUNDS_3 = "index out of bounds: the len is 3 but the index is 3"

# Child code: the FaultException classes in existence (there must never be
# more than one), and a bounds failure on a worker thread of the pool.
PRELUDE = textwrap.dedent(
    """
    import json, os, sys

    def made():
        return [c for c in BaseException.__subclasses__() if c.__name__ == "FaultException"]

    OK8 = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]

    def fail():
        import qor_spectral_core as q
        try:
            q.octonion_mul_n([OK8, OK8, [1.0, 2.0, 3.0]], [OK8] * 3)
        except BaseException as e:
            return e
        raise AssertionError("no failure")
    """
)


@pytest.fixture(scope="module")
def runtime(q):
    return importlib.import_module("qor_runtime")


def child_json(run_json, code, **env):
    return run_json(PRELUDE + textwrap.dedent(code), **env)[0]


# --- the module -----------------------------------------------------------------


def test_the_module_gives_the_class_the_library_raises(q, runtime):
    error = None
    try:
        q.octonion_mul([1.0, 2.0, 3.0], OK8)
    except runtime.FaultException as e:  # caught by name
        error = e
    assert type(error) is runtime.FaultException
    assert error.args == (BOUNDS_3,)
    from qor_runtime import FaultException

    assert FaultException is runtime.FaultException
    assert FaultException.__module__ == "qor_runtime"
    assert FaultException.__mro__ == (FaultException, BaseException, object)
    # Still not an attribute of the module that raises it.
    assert not hasattr(q, "FaultException")


def test_module_attributes(runtime):
    assert runtime.__name__ == "qor_runtime"
    assert runtime.__all__ == ["FaultException", "WorkerCount", "worker_count"]
    assert "FaultException" in runtime.__doc__
    assert "FaultException" in dir(runtime)
    # Only the one name is looked up lazily; every other is an ordinary
    # AttributeError, with what the interpreter's suggestions need.
    missing = r"^module 'qor_runtime' has no attribute 'Fault'$"
    with pytest.raises(AttributeError, match=missing) as info:
        runtime.Fault
    assert info.value.name == "Fault" and info.value.obj is runtime
    # A package (for `python -m qor_runtime`) whose __init__ is the extension.
    assert runtime.__path__ == [os.path.dirname(runtime.__file__)]
    assert os.path.basename(runtime.__file__).startswith("__init__.")
    with pytest.raises(TypeError, match=r"^attribute name must be string, not 'int'$"):
        runtime.__getattr__(1)
    namespace = {}
    exec("from qor_runtime import *", namespace)
    assert namespace["FaultException"] is runtime.FaultException


def test_the_module_is_made_once(runtime, monkeypatch):
    fault = runtime.FaultException
    with monkeypatch.context() as m:
        m.delitem(sys.modules, "qor_runtime")
        again = importlib.import_module("qor_runtime")
    assert again is runtime
    assert importlib.reload(runtime) is runtime
    assert runtime.FaultException is fault
    assert runtime.__all__ == ["FaultException", "WorkerCount", "worker_count"]


def test_a_fault_raised_by_python_code_is_resumed(q, runtime, capfd):
    # Made by hand, raised inside argument conversion: the module takes it as
    # a failure of its own and raises a new one with the same text.
    class Item:
        def __float__(self):
            raise runtime.FaultException("raised by hand: \u00fc")

    with pytest.raises(runtime.FaultException) as info:
        q.add_n([Item()], [1.0])
    assert info.value.args == ("raised by hand: \u00fc",)
    assert "Python stack trace below:" in capfd.readouterr().err


# --- in a fresh process: which comes first ----------------------------------------

ORDERS = {
    # import qor_runtime, look the class up, then fail.
    "lookup first": """
        import qor_runtime
        stages = {"import": len(made())}
        cls = qor_runtime.FaultException
        stages["lookup"] = len(made())
        error = fail()
        """,
    # Fail, then import qor_runtime.
    "failure first": """
        error = fail()
        stages = {"failure": len(made())}
        import qor_runtime
        cls = qor_runtime.FaultException
        """,
    # The class made by the module taking an ordinary error from the
    # interpreter, before any failure or lookup.
    "taken error first": """
        import qor_spectral_core as q
        try:
            q.add_n(["x"], [1.0])
        except TypeError:
            pass
        stages = {"taken error": len(made())}
        import qor_runtime
        cls = qor_runtime.FaultException
        error = fail()
        """,
}


@pytest.mark.parametrize("order", ORDERS)
def test_the_same_class_whichever_comes_first(run_json, order):
    out = child_json(
        run_json,
        ORDERS[order]
        + """
        try:
            raise error
        except qor_runtime.FaultException as caught:
            stages["caught by name"] = caught is error
        stages["same"] = type(error) is cls and made() == [cls]
        stages["message"] = str(error)
        print(json.dumps(stages))
        """,
    )
    expected = {
        "lookup first": {"import": 0, "lookup": 1},
        "failure first": {"failure": 1},
        "taken error first": {"taken error": 1},
    }[order]
    assert out == {**expected, "caught by name": True, "same": True, "message": BOUNDS_3}


def test_importing_either_module_makes_no_class(run_json):
    out = child_json(
        run_json,
        """
        stages = {}
        import qor_runtime
        stages["import qor_runtime"] = len(made())
        # What import, dir() and a missing name look up: still nothing made.
        names = dir(qor_runtime)
        hasattr(qor_runtime, "__path__")
        hasattr(qor_runtime, "FaultExceptions")
        import qor_spectral_core
        stages["import both, dir, misses"] = len(made())
        stages["listed"] = "FaultException" in names
        qor_runtime.FaultException
        stages["lookup"] = len(made())
        print(json.dumps(stages))
        """,
    )
    assert out == {
        "import qor_runtime": 0,
        "import both, dir, misses": 0,
        "listed": True,
        "lookup": 1,
    }


# --- pickle -----------------------------------------------------------------------


def test_pickle_round_trip_into_a_process_without_the_library(run_json):
    # Pickled where the failure happened (pickle imports qor_runtime there by
    # itself), in every protocol...
    pickled = child_json(
        run_json,
        """
        import pickle
        import qor_spectral_core as q
        errors = [fail()]
        try:
            q.spectral_flow_n(0.0, 0.0, 2**64 - 1)
        except BaseException as e:
            errors.append(e)
        imported_before = "qor_runtime" in sys.modules
        payloads = [pickle.dumps(e, p).hex()
                    for e in errors for p in range(pickle.HIGHEST_PROTOCOL + 1)]
        print(json.dumps({"before": imported_before, "after": "qor_runtime" in sys.modules,
                          "payloads": payloads}))
        """,
    )
    assert pickled["before"] is False and pickled["after"] is True
    payloads = pickled["payloads"]
    protocols = pickle.HIGHEST_PROTOCOL + 1
    assert len(payloads) == 2 * protocols

    # ...and unpickled in a process that never imports qor_spectral_core.
    out = child_json(
        run_json,
        f"""
        import pickle
        errors = [pickle.loads(bytes.fromhex(p)) for p in {payloads!r}]
        import qor_runtime
        print(json.dumps({{
            "library": "qor_spectral_core" in sys.modules,
            "same class": all(type(e) is qor_runtime.FaultException for e in errors),
            "classes": len(made()),
            "args": [list(e.args) for e in errors],
        }}))
        """,
    )
    assert out == {
        "library": False,
        "same class": True,
        "classes": 1,
        "args": [[BOUNDS_3]] * protocols + [["capacity overflow"]] * protocols,
    }


# --- other processes ---------------------------------------------------------------


@pytest.mark.parametrize("method", ["spawn", "fork", "forkserver"])
def test_process_pool_executor_delivers_the_fault(run_json, method):
    out = child_json(
        run_json,
        """
        import concurrent.futures, multiprocessing
        import qor_spectral_core as q
        short = [1.0, 2.0, 3.0]
        context = multiprocessing.get_context(os.environ["METHOD"])
        with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as executor:
            # The second left vector fails on a worker thread of the worker
            # process's own pool.
            bad = executor.submit(q.octonion_mul_n, [OK8, short, OK8, OK8], [OK8] * 4)
            error = bad.exception(timeout=120)
            # The worker process lives on and takes the next task.
            after = executor.submit(q.add_n, [1.0], [2.0]).result(timeout=120)
            try:
                list(executor.map(q.octonion_mul, [OK8, short], [OK8, OK8], timeout=120))
            except BaseException as e:
                mapped = e
        import qor_runtime
        local = type(fail())  # this process's own
        print(json.dumps({
            "types": [type(e) is qor_runtime.FaultException is local for e in (error, mapped)],
            "args": [list(error.args), list(mapped.args)],
            "after": after,
            "classes": len(made()),
        }))
        """,
        METHOD=method,
    )
    assert out == {
        "types": [True, True],
        "args": [[BOUNDS_3], [BOUNDS_3]],
        "after": [3.0],
        "classes": 1,
    }


def test_pool_gets_the_failure_translated_inside_the_worker(run_json):
    # A FaultException that leaves a Pool worker ends that worker and its
    # task's result never comes; the recipe's wrapper turns it into a
    # RuntimeError there, which the Pool delivers. The timeout only bounds a
    # regression, which would hang.
    pytest.importorskip("distributed", reason="the recipe needs dask.distributed")
    out = child_json(
        run_json,
        f"""
        import multiprocessing
        sys.path.insert(0, {str(EXAMPLES)!r})
        import dask_shard  # the recipe: examples/dask_shard.py
        import qor_spectral_core as q
        short = [1.0, 2.0, 3.0]
        tasks = [
            (q.octonion_mul_n, [OK8, OK8], [OK8, OK8]),
            (q.octonion_mul_n, [OK8, short, OK8], [OK8] * 3),
            (q.add_n, [1.0], [2.0]),
        ]
        out = {{}}
        with multiprocessing.get_context("spawn").Pool(2) as pool:
            try:
                pool.starmap_async(dask_shard._call_in_worker, tasks).get(timeout=120)
            except RuntimeError as e:
                out["error"] = str(e)
            # Each task on its own: the good ones come back, the pool goes on.
            results = [pool.apply_async(dask_shard._call_in_worker, t) for t in tasks]
            out["results"] = []
            for r in results:
                try:
                    out["results"].append(r.get(timeout=120))
                except RuntimeError as e:
                    out["results"].append("RuntimeError: " + str(e))
            out["single"] = q.octonion_mul(OK8, OK8)
        print(json.dumps(out))
        """,
    )
    product = out["single"]
    assert out == {
        "error": BOUNDS_3,
        "results": [[product, product], "RuntimeError: " + BOUNDS_3, [3.0]],
        "single": product,
    }
