"""Internal failures: the FaultException class, the report on standard error, the
resumption of a FaultException that Python code raises again, and a module that
keeps working after each of them."""

import json
import os
import re
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

from reference import hexed
from support import FloatRaises

ROOT = Path(__file__).resolve().parents[1]

SHORT = [1.0, 2.0, 3.0]
OK8 = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]
BOUNDS_3 = "index out of bounds: the len is 3 but the index is 3"
BOUNDS_1 = "index out of bounds: the len is 1 but the index is 1"

HEADER = re.compile(
    r"internal failure in thread '<unnamed>' \((?P<tid>[0-9]+)\) at "
    r"(?P<file>[^\n:]+):(?P<line>[0-9]+):(?P<column>[0-9]+):"
)
# One report: a line break, the header, the message.
REPORT = r"\n" + HEADER.pattern + r"\n(?P<message>[^\n]*)\n"
NOTE = r"[^\n]*\bQOR_BACKTRACE\b[^\n]*\n"


def whole(*parts):
    """A pattern for all of standard error: the parts in order, nothing else."""
    return re.compile("".join(re.sub(r"\?P<\w+>", "", p) for p in parts))


def reports(stderr):
    return [m.groupdict() for m in re.finditer(REPORT, stderr)]


def fault_of(call):
    try:
        call()
    except BaseException as e:
        return e
    raise AssertionError("no failure")


def child(code):
    return textwrap.dedent(code)


# ---------------------------------------------------------------------------
# The class.


def test_fault_exception_class(q):
    e = fault_of(lambda: q.octonion_mul(SHORT, OK8))
    cls = type(e)
    assert cls.__name__ == "FaultException"
    assert cls.__qualname__ == "FaultException"
    assert cls.__module__ == "qor_runtime"
    assert cls.__mro__ == (cls, BaseException, object)
    assert not issubclass(cls, Exception)
    assert e.args == (BOUNDS_3,)
    assert str(e) == BOUNDS_3
    doc = cls.__doc__
    assert "native" in doc and "SystemExit" in doc and "BaseException" in doc, doc
    assert not hasattr(q, "FaultException")


def test_except_exception_does_not_catch_it(q):
    caught_by = None
    try:
        try:
            q.octonion_mul(SHORT, OK8)
        except Exception:
            caught_by = "Exception"
    except BaseException:
        caught_by = "BaseException"
    assert caught_by == "BaseException"


def test_one_class_for_every_failure(q):
    faults = [
        fault_of(lambda: q.octonion_mul(SHORT, OK8)),
        fault_of(lambda: q.octonion_mul_n([OK8, SHORT], [OK8, OK8])),
        fault_of(lambda: q.geometric_product_n([[1.0]], [[1.0] * 4], [1, 1])),
        fault_of(lambda: q.spectral_flow_n(0.0, 0.0, 2**64 - 1)),
    ]
    assert len({type(e) for e in faults}) == 1
    assert type(faults[0]).__name__ == "FaultException"
    assert [str(e) for e in faults] == [
        BOUNDS_3,
        BOUNDS_3,
        BOUNDS_1,
        "capacity overflow",
    ]


def test_class_is_created_on_first_need(run_python):
    done = run_python(
        child(
            """
            import json
            import qor_spectral_core as q

            def fault_class():
                found = [c for c in BaseException.__subclasses__()
                         if c.__name__ == "FaultException"]
                return found[0] if found else None

            stages = {"import": fault_class() is not None}
            # Errors the module makes itself are not taken from the interpreter.
            for call in (lambda: q.add_n([1.0]), lambda: q.add_n("ab", [1.0]),
                         lambda: q.geometric_product_n([[1.0]], [[1.0]], [300])):
                try:
                    call()
                except (TypeError, OverflowError):
                    pass
            stages["own errors"] = fault_class() is not None
            # This one the module takes from the interpreter.
            try:
                q.add_n(["x"], [1.0])
            except TypeError:
                pass
            made = fault_class()
            stages["taken error"] = made is not None
            try:
                q.octonion_mul([1.0], [1.0])
            except BaseException as e:
                stages["same class"] = type(e) is made
            print(json.dumps(stages))
            """
        )
    )
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {
        "import": False,
        "own errors": False,
        "taken error": True,
        "same class": True,
    }


# ---------------------------------------------------------------------------
# Reports on standard error.

# Two failures of a single-item function: on the main thread, then on another
# Python thread (whose id, unlike the main thread's, differs from the process id).
TWO_FAILURES = """
import json, threading
import qor_spectral_core as q
out = {"callers": [], "texts": []}
def fail_once():
    out["callers"].append(threading.get_native_id())
    try:
        q.octonion_mul([1.0, 2.0, 3.0], [0.0] * 8)
    except BaseException as e:
        out["texts"].append([type(e).__name__, e.args])
fail_once()
thread = threading.Thread(target=fail_once)
thread.start()
thread.join()
print(json.dumps(out))
"""


def _check_location(report, directory):
    path = report["file"]
    assert not os.path.isabs(path) and path.startswith(directory), path
    source = ROOT / path
    assert source.is_file(), path
    lines = source.read_text().splitlines()
    line, column = int(report["line"]), int(report["column"])
    assert 1 <= line <= len(lines) and 1 <= column <= len(lines[line - 1]) + 1, report
    # The location is the kernel's checked read itself.
    assert "at(" in lines[line - 1], lines[line - 1]


def test_report_format_and_note_in_first_report_only(run_python):
    done = run_python(TWO_FAILURES)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["texts"] == [["FaultException", [BOUNDS_3]]] * 2
    assert whole(REPORT, NOTE, REPORT).fullmatch(done.stderr), done.stderr
    first, second = reports(done.stderr)
    for report in (first, second):
        assert report["message"] == BOUNDS_3
        _check_location(report, "src/kernels/octonion/")
    # A single-item function fails on the calling thread.
    assert [int(first["tid"]), int(second["tid"])] == out["callers"]
    assert out["callers"][0] != out["callers"][1]


def test_backtrace_setting_adds_a_backtrace_to_every_report(run_python):
    done = run_python(TWO_FAILURES, QOR_BACKTRACE="1")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["texts"] == [["FaultException", [BOUNDS_3]]] * 2
    err = done.stderr
    found = list(re.finditer(REPORT, err))
    assert len(found) == 2, err
    assert err.startswith("\ninternal failure"), err
    # The backtrace takes the note's place: every report is followed by one.
    assert "QOR_BACKTRACE" not in err
    ends = [m.start() for m in found[1:]] + [len(err)]
    for m, end in zip(found, ends, strict=True):
        after = err[m.end() : end]
        assert len([line for line in after.splitlines() if line.strip()]) >= 2, after


# A frame of the core library in a backtrace: the file, its offset into the
# file (what addr2line takes), the address, and the function's name.
OWN_FRAME = re.compile(
    r"^(?P<file>/\S*/libqor_core\.so)\(\+(?P<offset>0x[0-9a-f]+)\) \[0x[0-9a-f]+\] "
    r"(?P<function>\S.*)\+0x[0-9a-f]+$",
    re.MULTILINE,
)


@pytest.mark.parametrize(
    "call, kernel",
    [
        ("q.octonion_mul_n([[1.0] * 8, [1.0, 2.0, 3.0]], [[1.0] * 8] * 2)", "qor::octonion::"),
        ("q.geometric_product_n([[1.0] * 4], [[1.0]], [1, 1])", "qor::clifford::"),
    ],
    ids=["octonion", "clifford"],
)
def test_backtrace_names_the_library_functions_and_addr2line_agrees(run_python, call, kernel):
    # The installed library is not stripped of its symbol table: the report
    # names its (hidden) functions, from the failed check down to the kernel.
    done = run_python(
        child(
            f"""
            import qor_spectral_core as q
            try:
                {call}
            except BaseException as e:
                print(type(e).__name__)
            """
        ),
        QOR_BACKTRACE="1",
    )
    assert done.returncode == 0 and done.stdout == "FaultException\n", done.stderr
    frames = list(OWN_FRAME.finditer(done.stderr))
    functions = [m["function"] for m in frames]
    assert any(f.startswith("qor::fail_bounds(") for f in functions), done.stderr
    assert any(f.startswith(kernel) for f in functions), done.stderr

    # The recipe of the README: the frame's offset, given to addr2line.
    addr2line = shutil.which("addr2line")
    if addr2line is None:
        pytest.skip("addr2line (binutils) is missing")
    # (The frame of the report, whose call returns: a call that does not may
    # be its function's last instruction, and its return address the next one.)
    (frame,) = [m for m in frames if m["function"].startswith("qor::(anonymous namespace)::report(")]
    resolved = subprocess.run(
        [addr2line, "-f", "-C", "-e", frame["file"], frame["offset"]],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.splitlines()
    # (Demanglers differ in spacing only: "<char> >" or "<char>>".)
    assert resolved[0].replace(" ", "") == frame["function"].replace(" ", ""), resolved


@pytest.mark.parametrize(
    "call, message, directory",
    [
        ("q.octonion_mul([1.0] * 8, [1.0])", BOUNDS_1, "src/kernels/octonion/"),
        ("q.geometric_product_n([[1.0] * 4], [[1.0]], [1, 1])", BOUNDS_1, "src/kernels/clifford/"),
        ("q.spectral_flow_n(0.0, 0.0, 2**64 - 1)", "capacity overflow", None),
    ],
    ids=["octonion", "clifford", "capacity"],
)
def test_report_names_the_failed_check(run_python, call, message, directory):
    done = run_python(
        child(
            f"""
            import json, threading
            import qor_spectral_core as q
            try:
                {call}
            except BaseException as e:
                print(json.dumps([type(e).__name__, str(e)]))
            """
        )
    )
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == ["FaultException", message]
    assert whole(REPORT, NOTE).fullmatch(done.stderr), done.stderr
    (report,) = reports(done.stderr)
    assert report["message"] == message
    if directory is not None:
        _check_location(report, directory)
    else:
        # A size check, made wherever the implementation makes it.
        path = report["file"]
        assert not os.path.isabs(path) and path.startswith("src/"), path
        assert (ROOT / path).is_file(), path


def test_batch_failure_is_reported_by_a_worker(run_python):
    done = run_python(
        child(
            """
            import json, os, threading
            import qor_spectral_core as q
            ok = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]
            out = {"caller": threading.get_native_id()}
            try:
                q.octonion_mul_n([ok, [1.0, 2.0, 3.0], ok, ok], [ok] * 4)
            except BaseException as e:
                out["fault"] = [type(e).__name__, str(e)]
            out["threads"] = sorted(int(t) for t in os.listdir("/proc/self/task"))
            out["next"] = [[x.hex() for x in v] for v in q.octonion_mul_n([ok], [ok])]
            out["single"] = [x.hex() for x in q.octonion_mul(ok, ok)]
            print(json.dumps(out))
            """
        )
    )
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["fault"] == ["FaultException", BOUNDS_3]
    assert whole(REPORT, NOTE).fullmatch(done.stderr), done.stderr
    (report,) = reports(done.stderr)
    worker = int(report["tid"])
    # A thread of this process that lives on after the call, and not the caller.
    assert worker != out["caller"]
    assert worker in out["threads"]
    assert out["next"] == [out["single"]]
    _check_location(report, "src/kernels/octonion/")


def test_argument_errors_write_nothing(run_python):
    done = run_python(
        child(
            """
            import qor_spectral_core as q
            calls = [
                lambda: q.add_n([1.0]),
                lambda: q.add_n([1.0], [2.0], c=1),
                lambda: q.add_n("ab", [1.0]),
                lambda: q.add_n(["x"], [1.0]),
                lambda: q.add_n([10**400], [1.0]),
                lambda: q.spectral_flow_n(0.0, 0.0, -1),
                lambda: q.spectral_flow_batch([(1.0,)], 1),
                lambda: q.geometric_product_n([[1.0]], [[1.0]], [300]),
                lambda: q.e8_min_norm_squared(1),
            ]
            for call in calls:
                try:
                    call()
                except (TypeError, ValueError, OverflowError):
                    pass
                else:
                    raise SystemExit("no error")
            print("argument errors done", flush=True)
            try:
                q.octonion_mul([1.0, 2.0, 3.0], [0.0] * 8)
            except BaseException:
                pass
            """
        )
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "argument errors done\n"
    # Only the internal failure wrote anything, and it still had the note.
    assert whole(REPORT, NOTE).fullmatch(done.stderr), done.stderr


# ---------------------------------------------------------------------------
# A FaultException raised again by Python code during conversion.

# Each: the code that makes `call` pass `again` back into the module while it
# reads an argument, and the method the traceback shows it raised from.
RESUME_PATHS = {
    "iter": (
        """
        class Again:
            def __getitem__(self, i): return 1.0
            def __len__(self): return 1
            def __iter__(self): raise again
        call = lambda: q.add_n(Again(), [1.0])
        """,
        "__iter__",
    ),
    "next": (
        """
        class Again:
            def __getitem__(self, i): return 1.0
            def __iter__(self): return self
            def __next__(self): raise again
        call = lambda: q.add_n([1.0], Again())
        """,
        "__next__",
    ),
    "getitem": (
        """
        class Again:
            def __getitem__(self, i): raise again
        call = lambda: q.octonion_norm_n([[1.0], Again()])
        """,
        "__getitem__",
    ),
    "float": (
        """
        class Again:
            def __float__(self): raise again
        call = lambda: q.spectral_flow_batch([(0.0, Again())], 1)
        """,
        "__float__",
    ),
    "index": (
        """
        class Again:
            def __index__(self): raise again
        call = lambda: q.spectral_flow_n(0.0, 0.0, Again())
        """,
        "__index__",
    ),
}

RESUMED_TAIL = (
    r"\n?[^\n]*(?i:resum)[^\n]*\n"  # the banner
    r"Python stack trace below:\n"
    r"Traceback \(most recent call last\):\n"
    r"(?P<frames>(?:[ \t][^\n]*\n)+)"
    r"qor_runtime\.FaultException: (?P<text>[^\n]*)\n"
)

RESUME_CHILD = """
import json
import qor_spectral_core as q
{setup}
{path}
try:
    call()
except BaseException as e:
    out["new"] = [type(e) is type(again), e is again, e.args]
out["after"] = [x.hex() for x in q.add_n([1.0], [2.0])]
print(json.dumps(out))
"""

FROM_A_FAILURE = """
try:
    q.octonion_mul([1.0, 2.0, 3.0], [0.0] * 8)
except BaseException as e:
    again = e
out = {}
"""


@pytest.mark.parametrize("path", sorted(RESUME_PATHS))
def test_fault_raised_again_is_resumed(run_python, path):
    code, method = RESUME_PATHS[path]
    done = run_python(
        RESUME_CHILD.format(setup=FROM_A_FAILURE, path=textwrap.dedent(code))
    )
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    # A new FaultException of the same class, with the same text.
    assert out["new"] == [True, False, [BOUNDS_3]]
    assert out["after"] == [(3.0).hex()]
    # The first failure's report, then the resumption: no second report.
    assert whole(REPORT, NOTE, RESUMED_TAIL).fullmatch(done.stderr), done.stderr
    m = re.search(RESUMED_TAIL, done.stderr)
    assert m["text"] == BOUNDS_3
    assert f", in {method}\n" in m["frames"], m["frames"]
    assert len(reports(done.stderr)) == 1


# Makes the class exist without any internal failure (the module takes a
# pending error from the interpreter), then finds it.
FROM_PYTHON = """
try:
    q.add_n(["x"], [1.0])
except TypeError:
    pass
(Fault,) = [c for c in BaseException.__subclasses__() if c.__name__ == "FaultException"]
again = Fault({text!r})
out = {{}}
"""


@pytest.mark.parametrize(
    "text, resumed",
    [("made in Python", "made in Python"), ("bad \udc80 text", "bad \ufffd\ufffd\ufffd text")],
    ids=["plain", "lone-surrogate"],
)
def test_fault_made_by_python_is_resumed_without_a_report(run_python, text, resumed):
    code, _ = RESUME_PATHS["float"]
    setup = FROM_PYTHON.format(text=text)
    script = RESUME_CHILD.format(setup=setup, path=textwrap.dedent(code)).replace(
        "print(json.dumps(out))",
        "try:\n    q.octonion_mul([1.0], [1.0])\nexcept BaseException:\n    pass\n"
        "print(json.dumps(out))",
    )
    done = run_python(script)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["new"] == [True, False, [resumed]]
    assert out["after"] == [(3.0).hex()]
    # Resuming wrote no report and so kept the note for the first real one.
    assert whole(RESUMED_TAIL, REPORT, NOTE).fullmatch(done.stderr), done.stderr
    assert reports(done.stderr)[0]["message"] == BOUNDS_1


def test_subclass_of_fault_exception_is_an_ordinary_error(run_python):
    code, _ = RESUME_PATHS["next"]
    setup = FROM_PYTHON.format(text="sub") + "\nagain = type('Sub', (Fault,), {})('sub')\n"
    script = RESUME_CHILD.format(setup=setup, path=textwrap.dedent(code))
    done = run_python(script)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    # The very instance comes back, and nothing is written.
    assert out["new"] == [True, True, ["sub"]]
    assert done.stderr == ""


def test_unreadable_fault_is_still_resumed(run_python):
    code, _ = RESUME_PATHS["float"]
    setup = FROM_PYTHON.format(text="") + textwrap.dedent(
        """
        class Unprintable:
            def __str__(self):
                raise RuntimeError("cannot describe")
        again = Fault(Unprintable())
        """
    )
    done = run_python(RESUME_CHILD.format(setup=setup, path=textwrap.dedent(code)))
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    is_same_class, is_same, args = out["new"]
    assert is_same_class and not is_same
    # Some fixed text of the module's own stands in for the unreadable one.
    assert len(args) == 1 and isinstance(args[0], str) and args[0], args
    assert out["after"] == [(3.0).hex()]
    assert "Python stack trace below:\n" in done.stderr
    assert not reports(done.stderr)


# ---------------------------------------------------------------------------
# After each failure the module goes on as before.

GOOD_CALLS = [
    ("octonion_mul", (OK8, OK8[::-1])),
    ("octonion_mul_n", ([OK8] * 3, [OK8[::-1]] * 3)),
    ("octonion_norm_n", ([OK8, [3.0, 4.0]],)),
    ("spectral_flow_step", (0.5, -1.25)),
    ("spectral_flow_n", (0.5, -1.25, 4)),
    ("spectral_flow_batch", ([(0.5, -1.25), (1.0, 2.0)], 3)),
    ("e8_norms_squared_n", ([OK8, [1.0]],)),
    ("e8_min_norm_squared", ()),
    ("leech_min_norm_squared", ()),
    ("geometric_product_n", ([[1.0, 2.0, 3.0, 4.0]] * 2, [[0.5, -1.0, 2.0, 0.25]] * 2, [1, -1])),
    ("add_n", ([1.0, 2.0, 3.0], [0.5, 0.25, 0.125])),
]


FAULT = "FaultException"

# name -> (the failing call, the name of the class of what it raises)
FAILING_CALLS = {
    "bounds": (lambda q: q.octonion_mul(SHORT, OK8), FAULT),
    "bounds-in-batch": (lambda q: q.octonion_mul_n([OK8, SHORT, OK8], [OK8] * 3), FAULT),
    "bounds-every-element": (lambda q: q.octonion_mul_n([SHORT] * 16, [OK8] * 16), FAULT),
    "clifford-bounds": (
        lambda q: q.geometric_product_n([[1.0]] * 4, [[1.0] * 4] * 4, [1, 1]),
        FAULT,
    ),
    "capacity": (lambda q: q.spectral_flow_batch([(0.0, 0.0)] * 2, 2**64 - 1), FAULT),
    "binding": (lambda q: q.add_n([1.0]), "TypeError"),
    "conversion": (lambda q: q.add_n([1.0], ["x"]), "TypeError"),
    "user-error": (lambda q: q.add_n([FloatRaises(ZeroDivisionError())], [1.0]), "ZeroDivisionError"),
    "resumed": (
        lambda q: q.add_n([FloatRaises(fault_of(lambda: q.octonion_mul(SHORT, OK8)))], [1.0]),
        FAULT,
    ),
}


@pytest.fixture(scope="module")
def baseline(q):
    return [hexed(getattr(q, fn)(*args)) for fn, args in GOOD_CALLS]


@pytest.mark.parametrize("failing", sorted(FAILING_CALLS))
def test_module_keeps_working_after_a_failure(q, baseline, failing):
    call, raised = FAILING_CALLS[failing]
    for _ in range(2):
        assert type(fault_of(lambda: call(q))).__name__ == raised
        assert [hexed(getattr(q, fn)(*args)) for fn, args in GOOD_CALLS] == baseline
