"""What the test files share: the bit-exact forms of a result, the doubles that
exercise the arithmetic, the C library's functions, the outcome of a call, a
command that must succeed, the ufunc module, and the number-like and
sequence-like objects that take the conversions' slow paths.

Imported by name (tests/ is on sys.path in the suite, and child interpreters
put it there), as the model is: `from support import bits, outcome`.
"""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import fcntl
import hashlib
import struct
import subprocess
from pathlib import Path

import reference

# --- Bit-exact forms ---------------------------------------------------------


def bits(value) -> bytes:
    """A result as bytes, equal for two results exactly when they are the same
    bit for bit: floats become their IEEE-754 bytes (NaN payloads and the sign
    of zero count), lists and tuples keep their kind and length. Anything else
    is refused, so an int where a float belongs is a mismatch."""
    out = bytearray()
    _pack(value, out)
    return bytes(out)


def _pack(value, out: bytearray) -> None:
    kind = type(value)
    if kind is float:
        out += struct.pack("<d", value)
    elif kind is list or kind is tuple:
        out += (b"L" if kind is list else b"T") + struct.pack("<Q", len(value))
        for v in value:
            _pack(v, out)
    else:
        raise TypeError(f"not a result: {value!r}")


def digest(value) -> str:
    """The SHA-256 of bits(value): a short name for a large result."""
    return hashlib.sha256(bits(value)).hexdigest()


def array_bits(value):
    """An array's shape, dtype and the bytes of its elements in C order."""
    import numpy as np

    value = np.asarray(value)
    return value.shape, value.dtype, np.ascontiguousarray(value).tobytes()


def float64_bits(x):
    """An array-like cast to float64, as the raw 64-bit patterns of its
    elements (uint64): NaN payloads and the sign of zero compare exactly."""
    import numpy as np

    return np.ascontiguousarray(np.asarray(x, dtype=np.float64)).view(np.uint64)


def assert_same_bits(got, want):
    """got is a float64 array (or scalar) of want's shape with want's bits,
    element by element."""
    import numpy as np

    got = np.asarray(got)
    want = np.asarray(want, dtype=np.float64)
    assert got.dtype == np.float64
    assert got.shape == want.shape
    np.testing.assert_array_equal(float64_bits(got), float64_bits(want))


def from_bits(pattern: int) -> float:
    """The double whose IEEE-754 bits are the 64-bit pattern."""
    return struct.unpack("<d", struct.pack("<Q", pattern))[0]


# The readable form (float.hex, which tells -0.0 from 0.0 but prints every NaN
# as "nan") is the model's, since its failures are compared in that form too.
hexed = reference.hexed


# --- Doubles ------------------------------------------------------------------

# Doubles that exercise the arithmetic: both zeros (which the products skip),
# NaN, infinities, subnormals, the extremes of the normal range, and values
# whose products round.
SPECIAL_DOUBLES = (
    0.0,
    -0.0,
    1.0,
    -1.0,
    0.1,
    -3.0,
    float("nan"),
    float("inf"),
    float("-inf"),
    5e-324,  # smallest subnormal
    -2.5e-320,
    2.2250738585072014e-308,  # smallest normal
    1e-200,
    -1e200,
    1.7976931348623157e308,  # largest finite
)


# --- The C library -----------------------------------------------------------

# The C library's functions themselves, as the operations call them: the math
# module's raise where the C functions give inf or NaN (cos(inf), atanh(2)).
_LIBM = ctypes.CDLL(ctypes.util.find_library("m"))


def libm(name, arity=1):
    fn = getattr(_LIBM, name)
    fn.restype, fn.argtypes = ctypes.c_double, [ctypes.c_double] * arity
    return fn


# --- Outcomes ----------------------------------------------------------------


def outcome(fn, *args, encode=hexed, errors=False):
    """("ok", encode(result)) or ("fault", message), for the model and the
    module alike: the module's FaultException (a BaseException, recognised by
    its name) and the model's Fault both count as a fault. Any other exception
    propagates, unless `errors`: then it is (its type's name, its message)."""
    try:
        result = fn(*args)
    except reference.Fault as e:
        return ("fault", str(e))
    except BaseException as e:
        if type(e).__name__ == "FaultException":
            return ("fault", str(e))
        if not errors or not isinstance(e, Exception):
            raise
        return (type(e).__name__, str(e))
    return ("ok", encode(result))


# --- Commands ----------------------------------------------------------------


def run_ok(*args, cwd=None, env=None, timeout=600) -> str:
    """Runs a command without input and returns its standard output; fails
    the test with the command and the ends of both outputs unless it exits 0."""
    done = subprocess.run(
        [str(a) for a in args],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
        stdin=subprocess.DEVNULL,
    )
    assert done.returncode == 0, (
        f"{[str(a) for a in args]}: exit {done.returncode}\n{done.stdout[-4000:]}\n{done.stderr[-4000:]}"
    )
    return done.stdout


@contextlib.contextmanager
def native_build_lock():
    """Held while the native drivers are built: they share one build tree
    (build/native), and the test files that build them may run at once in
    parallel sessions (pytest-xdist), where two builds in one tree would
    race. The second finds nothing left to do."""
    lock = Path(__file__).resolve().parent.parent / "build" / ".native.lock"
    lock.parent.mkdir(exist_ok=True)
    with open(lock, "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


# --- The ufunc module --------------------------------------------------------


def import_qor_numpy():
    """qor_numpy, or a skip where NumPy or the module is not installed."""
    import pytest

    pytest.importorskip("numpy")
    return pytest.importorskip("qor_numpy")


# --- Objects that convert the slow way ---------------------------------------


class Floaty:
    """A number through __float__ only."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Index:
    """An integer through __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatRaises:
    """A number whose __float__ raises `error`."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


class IndexRaises:
    """An integer whose __index__ raises `error`."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


class Seq:
    """A sequence that is neither a list nor a tuple: converted by iteration.
    Its length is that of its items unless given: another number (a length
    that lies) or an exception, which len() raises."""

    def __init__(self, items, length=None):
        self.items = list(items)
        self.length = len(self.items) if length is None else length

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __iter__(self):
        return iter(self.items)
