"""A pure-Python model of a whole module call: argument binding, conversion of
each parameter kind, the kernel (from reference.py), and the error each step
raises. The property tests and the fuzzer compare the module against it.

The model follows the module's steps in the same order and calls the same
Python-level hooks of the argument objects in the same order (length query,
iteration, __float__, __index__, __str__), so that objects with side effects
see the same calls from both. Interpreter conversions the module calls
directly are reached the same way here: PyFloat_AsDouble through ctypes'
c_double, PyNumber_Index through operator.index. Messages that are the
interpreter's own (those of PyLong_AsUnsignedLongLong and PyLong_AsLong) are
spelled out.
"""

import ctypes
import operator

import reference as ref

# Learned from the module once by learn(): its one sentence for a str given
# as a vector (the wording is the module's choice, then required everywhere)
# and its FaultException class (as a failure raises it).
str_refusal = None
fault_class = None


def learn(q):
    global str_refusal, fault_class
    try:
        q.add_n("", [])
    except TypeError as e:
        prefix = "argument 'a': "
        text = str(e)
        assert text.startswith(prefix), text
        str_refusal = text[len(prefix) :]
    assert str_refusal and "str" in str_refusal, str_refusal
    try:
        q.octonion_mul([], [])
    except BaseException as e:
        fault_class = type(e)
    assert fault_class is not None and fault_class.__name__ == "FaultException"


class Raised(Exception):
    """The model's form of an exception the module raises: type name and text."""

    def __init__(self, kind, message):
        super().__init__(kind, message)
        self.kind = kind
        self.message = message


def text_of(obj):
    """str() of obj as the module reads it: lone surrogates become U+FFFD."""
    s = str(obj)
    return s.encode("utf-8", "surrogatepass").decode("utf-8", "replace")


def text_or_unprintable(obj):
    """text_of, or the module's stand-in when str() itself raises."""
    try:
        return text_of(obj)
    except Exception:
        return f"<unprintable {type(obj).__name__} object>"


# The module's text for a FaultException raised by Python code whose str()
# raises (its wording is the module's own).
UNREADABLE_FAULT = "a FaultException raised by Python code could not be read"


def qualname(obj):
    return type(obj).__qualname__


# ---------------------------------------------------------------------------
# Element converters. Each raises the interpreter's exception unchanged
# (TypeError, OverflowError, ...) or whatever the object's own hook raised.


def to_double(obj):
    if type(obj) is float:
        return obj
    return ctypes.c_double(obj).value  # PyFloat_AsDouble


def _as_int(obj):
    # PyLong_As*: an int (or subclass) is read as it is, anything else
    # through __index__.
    if isinstance(obj, int):
        return int.__index__(obj)
    return operator.index(obj)


def to_count(obj):
    v = _as_int(obj)
    if v < 0:
        raise OverflowError("can't convert negative int to unsigned")
    if v >= 2**64:
        raise OverflowError("int too big to convert")
    return v


def to_small_int(obj):
    v = _as_int(obj)
    if not -(2**63) <= v < 2**63:
        raise OverflowError("Python int too large to convert to C long")
    if not -128 <= v <= 127:
        raise OverflowError("out of range integral type conversion attempted")
    return v


def to_pair(obj):
    if not isinstance(obj, tuple):
        raise TypeError(f"'{qualname(obj)}' object cannot be converted to 'PyTuple'")
    m = tuple.__len__(obj)
    if m != 2:
        raise ValueError(f"expected tuple of length 2, but got tuple of length {m}")
    x = to_double(tuple.__getitem__(obj, 0))
    y = to_double(tuple.__getitem__(obj, 1))
    return (x, y)


def sequence_check(obj):
    # PySequence_Check: not a dict, and the type fills the sequence item slot,
    # which a Python class does by defining __getitem__.
    return not isinstance(obj, dict) and hasattr(type(obj), "__getitem__")


def to_sequence(obj, item):
    if isinstance(obj, str):
        raise TypeError(str_refusal)
    if not sequence_check(obj):
        raise TypeError(f"'{qualname(obj)}' object cannot be converted to 'Sequence'")
    if type(obj) not in (list, tuple):
        # The length hint is asked for and its failure dropped; exact lists
        # and tuples are not asked.
        try:
            len(obj)
        except BaseException:  # any error of the query is dropped, whatever it is
            pass
    return [item(x) for x in obj]


def to_vector(obj):
    return to_sequence(obj, to_double)


def to_batch(obj):
    return to_sequence(obj, to_vector)


def to_pairs(obj):
    return to_sequence(obj, to_pair)


def to_signature(obj):
    return to_sequence(obj, to_small_int)


# ---------------------------------------------------------------------------
# Functions: parameters with their converters, and the kernel.

FUNCTIONS = {
    "add_n": ((("a", to_vector), ("b", to_vector)), ref.add_n),
    "octonion_mul": ((("a", to_vector), ("b", to_vector)), ref.octonion_mul),
    "octonion_mul_n": ((("a_batch", to_batch), ("b_batch", to_batch)), ref.octonion_mul_n),
    "octonion_norm_n": ((("batch", to_batch),), ref.octonion_norm_n),
    "spectral_flow_step": ((("x", to_double), ("y", to_double)), ref.spectral_flow_step),
    "spectral_flow_n": (
        (("x0", to_double), ("y0", to_double), ("n_steps", to_count)),
        ref.spectral_flow_n,
    ),
    "spectral_flow_batch": ((("starts", to_pairs), ("n_steps", to_count)), ref.spectral_flow_batch),
    "e8_norms_squared_n": ((("points", to_batch),), ref.e8_norms_squared_n),
    "geometric_product_n": (
        (("a", to_batch), ("b", to_batch), ("signature", to_signature)),
        ref.geometric_product_n,
    ),
}

_MISSING = object()


def _quoted(names):
    quoted = [f"'{n}'" for n in names]
    if len(quoted) == 1:
        return quoted[0]
    if len(quoted) == 2:
        return f"{quoted[0]} and {quoted[1]}"
    return ", ".join(quoted[:-1]) + ", and " + quoted[-1]


def bind(name, params, args, kwargs):
    p, n = len(params), len(args)
    if n > p:
        raise Raised("TypeError", f"{name}() takes {p} positional arguments but {n} were given")
    slots = list(args) + [_MISSING] * (p - n)
    for key, value in kwargs.items():
        try:
            # Byte for byte, as UTF-8; a name that has no UTF-8 form matches none.
            i = [p.encode() for p in params].index(str.encode(key, "utf-8"))
        except (UnicodeEncodeError, ValueError):
            raise Raised(
                "TypeError",
                f"{name}() got an unexpected keyword argument '{text_or_unprintable(key)}'",
            ) from None
        if slots[i] is not _MISSING:
            raise Raised("TypeError", f"{name}() got multiple values for argument '{params[i]}'")
        slots[i] = value
    missing = [params[i] for i in range(n, p) if slots[i] is _MISSING]
    if missing:
        word = "argument" if len(missing) == 1 else "arguments"
        raise Raised(
            "TypeError", f"{name}() missing {len(missing)} required positional {word}: "
            + _quoted(missing)
        )
    return slots


def convert(param, converter, obj):
    try:
        return converter(obj)
    except BaseException as e:
        if type(e) is fault_class:
            # Raised again by Python code: resumed as a failure with its text.
            try:
                text = text_of(e)
            except Exception:
                text = UNREADABLE_FAULT
            raise Raised("FaultException", text) from None
        if type(e) is TypeError:
            raise Raised("TypeError", f"argument '{param}': {text_or_unprintable(e)}") from None
        # Passed on unchanged; the caller reads its text as it is.
        raise Raised(type(e).__name__, caller_text(e)) from None


def model_call(name, args, kwargs):
    """("ok", hexed result) or ("raise", type name, message), as the module should."""
    params, kernel = FUNCTIONS[name]
    names = [p for p, _ in params]
    try:
        slots = bind(name, names, args, kwargs)
        values = [convert(p, c, obj) for (p, c), obj in zip(params, slots)]
    except Raised as r:
        return ("raise", r.kind, r.message)
    try:
        return ("ok", ref.hexed(kernel(*values)))
    except ref.Fault as f:
        return ("raise", "FaultException", str(f))


def caller_text(e):
    """How a test reads an exception that reached it: its text, or a marker."""
    try:
        return text_of(e)
    except Exception:
        return "<str() raised>"


def module_call(q, name, args, kwargs):
    try:
        result = getattr(q, name)(*args, **kwargs)
    except BaseException as e:
        if isinstance(e, (KeyboardInterrupt, SystemExit)):
            raise
        return ("raise", type(e).__name__, caller_text(e))
    return ("ok", ref.hexed(result))
