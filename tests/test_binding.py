"""Binding a call's arguments to the parameters, converting them into native values,
and the exceptions a malformed call or an unconvertible value gets."""

import array
import collections
import math
import operator
from decimal import Decimal
from fractions import Fraction

import pytest

from reference import hexed
from support import FloatRaises, Floaty, Index, IndexRaises, Seq

pytestmark = pytest.mark.concurrency

# The one sentence every sequence parameter answers a str with.
STR_REFUSAL = "a str cannot be extracted into a vector of numbers"
OUT_OF_RANGE = "out of range integral type conversion attempted"
NEGATIVE_COUNT = "can't convert negative int to unsigned"
COUNT_TOO_BIG = "int too big to convert"
FLOAT_TOO_BIG = "int too large to convert to float"
LONG_TOO_BIG = "Python int too large to convert to C long"
REPLACEMENT = "\ufffd"


def named(param, message):
    return f"argument '{param}': {message}"


def not_sequence(type_name):
    return f"'{type_name}' object cannot be converted to 'Sequence'"


def not_tuple(type_name):
    return f"'{type_name}' object cannot be converted to 'PyTuple'"


def pair_size(m):
    return f"expected tuple of length 2, but got tuple of length {m}"


def said(fn, *args):
    """The text of the exception the interpreter's own conversion raises for args."""
    try:
        fn(*args)
    except Exception as e:
        return str(e)
    raise AssertionError(f"{fn.__name__} raised nothing for {[type(a) for a in args]}")


def float_refusal(obj):
    # math.fabs converts its argument exactly as the module's floats are converted.
    return said(math.fabs, obj)


def index_refusal(obj):
    return said(operator.index, obj)


# ---------------------------------------------------------------------------
# Objects that take part in conversion.


class Outer:
    class Inner:
        """No sequence protocol, no tuple: described by its qualified name."""

    class Shown(str):
        """A keyword name whose str() differs from its text."""

        def __str__(self):
            return "shown as " + str.__str__(self)


class Unnamable:
    """Its qualified name cannot be encoded as UTF-8."""


Unnamable.__qualname__ = "Unnamable\udc80"


class StrSub(str):
    pass


class IntSub(int):
    pass


class FloatSub(float):
    pass


class IntSubIndex(int):
    """An int already: its value counts, not what __index__ says."""

    def __index__(self):
        return 5


class IterRaises(Seq):
    def __init__(self, error):
        super().__init__([1.0])
        self.error = error

    def __iter__(self):
        raise self.error


class NextRaises(Seq):
    """Yields its items, then raises."""

    def __init__(self, error, items=(1.0, 2.0)):
        super().__init__(items)
        self.error = error

    def __iter__(self):
        yield from self.items
        raise self.error


class NonIterator(Seq):
    def __iter__(self):
        return 5


class GetItemOnly:
    """The old sequence protocol: items by index until IndexError."""

    def __init__(self, items, error=None):
        self.items = list(items)
        self.error = error

    def __getitem__(self, i):
        if self.error is not None and i == len(self.items):
            raise self.error
        return self.items[i]


class ReversedList(list):
    """A list whose iteration (what conversion follows) differs from its storage."""

    def __iter__(self):
        return reversed(list(super().__iter__()))


class ReversedTuple(tuple):
    def __iter__(self):
        return reversed(tuple(super().__iter__()))


class SubTypeError(TypeError):
    pass


Point = collections.namedtuple("Point", "x y")

DOUBLES = memoryview(array.array("d", [1.0, 2.0, -3.0, -4.0]))

OK8 = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]
MV = [[1.0, 2.0, 3.0, 4.0]]  # one multivector of Cl over two generators


# ---------------------------------------------------------------------------
# Refused calls: (function, args, kwargs, exception type, message). Binding is
# one code path for every function, so each of its rules has one row.


def refused(fn, args, kwargs, exc, message, id):
    return pytest.param(fn, args, kwargs, exc, message, id=id)


REFUSED = [
    # Too many positional arguments: before any keyword, and whatever the count.
    refused("octonion_norm_n", ([[1.0]], [[2.0]]), {}, TypeError,
            "octonion_norm_n() takes 1 positional arguments but 2 were given", id="1-param-extra"),
    refused("add_n", ([1.0], [2.0], [3.0]), {"c": 1}, TypeError,
            "add_n() takes 2 positional arguments but 3 were given", id="extra-before-keyword"),
    refused("add_n", ("ab", "cd", "ef"), {}, TypeError,
            "add_n() takes 2 positional arguments but 3 were given", id="extra-before-conversion"),
    # A keyword that names no parameter: at once, in keyword order.
    refused("add_n", ([1.0], [2.0]), {"c": 1}, TypeError,
            "add_n() got an unexpected keyword argument 'c'", id="unexpected"),
    refused("add_n", ([1.0],), {"B": [2.0]}, TypeError,
            "add_n() got an unexpected keyword argument 'B'", id="unexpected-case"),
    refused("add_n", (), {"a": [1.0], "c": [2.0]}, TypeError,
            "add_n() got an unexpected keyword argument 'c'", id="unexpected-before-missing"),
    refused("octonion_norm_n", (), {"points": [[1.0]]}, TypeError,
            "octonion_norm_n() got an unexpected keyword argument 'points'",
            id="unexpected-other-functions-name"),
    refused("spectral_flow_n", (0.0, 1.0), {"n_step": 3}, TypeError,
            "spectral_flow_n() got an unexpected keyword argument 'n_step'",
            id="unexpected-prefix"),
    refused("spectral_flow_n", (0.0, 1.0), {"n_steps_": 3}, TypeError,
            "spectral_flow_n() got an unexpected keyword argument 'n_steps_'",
            id="unexpected-longer"),
    refused("add_n", ([1.0],), {"c": 1, "a": [2.0]}, TypeError,
            "add_n() got an unexpected keyword argument 'c'", id="keyword-order-unexpected-first"),
    refused("add_n", ([1.0],), {"a": [2.0], "c": 1}, TypeError,
            "add_n() got multiple values for argument 'a'", id="keyword-order-duplicate-first"),
    refused("add_n", ([1.0], [2.0]), {"\u00e4": 1}, TypeError,
            "add_n() got an unexpected keyword argument '\u00e4'", id="unexpected-non-ascii"),
    refused("add_n", ([1.0], [2.0]), {"\udc80": 1}, TypeError,
            f"add_n() got an unexpected keyword argument '{REPLACEMENT * 3}'",
            id="unexpected-lone-surrogate"),
    refused("add_n", ([1.0],), {"b\udc80": 1}, TypeError,
            f"add_n() got an unexpected keyword argument 'b{REPLACEMENT * 3}'",
            id="unexpected-parameter-name-and-surrogate"),
    # Two lone surrogates that would pair up in UTF-16 stay two bad sequences.
    refused("add_n", ([1.0], [2.0]), {"\ud83d\ude00": 1}, TypeError,
            f"add_n() got an unexpected keyword argument '{REPLACEMENT * 6}'",
            id="unexpected-surrogate-halves"),
    refused("add_n", ([1.0], [2.0]), {Outer.Shown("c"): 1}, TypeError,
            "add_n() got an unexpected keyword argument 'shown as c'", id="unexpected-str-of-key"),
    # A keyword for a slot a positional argument filled.
    refused("add_n", ([1.0],), {"a": [2.0]}, TypeError,
            "add_n() got multiple values for argument 'a'", id="duplicate"),
    refused("spectral_flow_n", (0.0, 1.0), {"y0": 1.0}, TypeError,
            "spectral_flow_n() got multiple values for argument 'y0'",
            id="duplicate-before-missing"),
    # Required parameters left empty, listed in declaration order.
    refused("add_n", ([1.0],), {}, TypeError,
            "add_n() missing 1 required positional argument: 'b'", id="missing-1"),
    refused("add_n", (), {}, TypeError,
            "add_n() missing 2 required positional arguments: 'a' and 'b'", id="missing-2"),
    refused("add_n", (), {"b": [1.0]}, TypeError,
            "add_n() missing 1 required positional argument: 'a'", id="missing-first"),
    refused("add_n", ("ab",), {}, TypeError,
            "add_n() missing 1 required positional argument: 'b'", id="missing-before-conversion"),
    refused("geometric_product_n", (), {}, TypeError,
            "geometric_product_n() missing 3 required positional arguments: "
            "'a', 'b', and 'signature'", id="missing-3"),
    refused("geometric_product_n", (MV,), {"signature": [1, 1]}, TypeError,
            "geometric_product_n() missing 1 required positional argument: 'b'",
            id="missing-middle"),
    refused("spectral_flow_n", (), {"x0": 0.0}, TypeError,
            "spectral_flow_n() missing 2 required positional arguments: 'y0' and 'n_steps'",
            id="missing-after-keyword"),
    refused("spectral_flow_n", (), {"y0": 1.0}, TypeError,
            "spectral_flow_n() missing 2 required positional arguments: 'x0' and 'n_steps'",
            id="missing-both-sides"),
    # A str, outer or inner, for any sequence kind.
    refused("add_n", ("ab", [1.0]), {}, TypeError, named("a", STR_REFUSAL), id="str"),
    refused("add_n", ("ab", "cd"), {}, TypeError, named("a", STR_REFUSAL), id="str-first-only"),
    refused("add_n", ([1.0], "cd"), {}, TypeError, named("b", STR_REFUSAL), id="str-second"),
    refused("add_n", ("", [1.0]), {}, TypeError, named("a", STR_REFUSAL), id="str-empty"),
    refused("add_n", (StrSub("12"), [1.0]), {}, TypeError, named("a", STR_REFUSAL),
            id="str-subclass"),
    refused("octonion_norm_n", ("ab",), {}, TypeError, named("batch", STR_REFUSAL),
            id="str-batch"),
    refused("octonion_norm_n", (["ab"],), {}, TypeError, named("batch", STR_REFUSAL),
            id="str-inner"),
    refused("octonion_mul_n", ([OK8], [OK8, "12345678"]), {}, TypeError,
            named("b_batch", STR_REFUSAL), id="str-inner-later"),
    refused("e8_norms_squared_n", ([[1.0], StrSub("1")],), {}, TypeError,
            named("points", STR_REFUSAL), id="str-subclass-inner"),
    refused("spectral_flow_batch", ("ab", 1), {}, TypeError, named("starts", STR_REFUSAL),
            id="str-starts"),
    refused("geometric_product_n", (MV, MV, "12"), {}, TypeError,
            named("signature", STR_REFUSAL), id="str-signature"),
    refused("geometric_product_n", (MV, ["1234"], [1, 1]), {}, TypeError,
            named("b", STR_REFUSAL), id="3-param-str-middle"),
    # No sequence protocol: the type's qualified name.
    refused("add_n", ({1: 2.0}, [1.0]), {}, TypeError, named("a", not_sequence("dict")),
            id="dict"),
    refused("add_n", ({1.0}, [1.0]), {}, TypeError, named("a", not_sequence("set")), id="set"),
    refused("add_n", (frozenset(), [1.0]), {}, TypeError, named("a", not_sequence("frozenset")),
            id="frozenset"),
    refused("add_n", ((x for x in [1.0]), [1.0]), {}, TypeError,
            named("a", not_sequence("generator")), id="generator"),
    refused("add_n", (iter([1.0]), [1.0]), {}, TypeError,
            named("a", not_sequence("list_iterator")), id="iterator"),
    refused("add_n", ({1.0: 1}.keys(), [1.0]), {}, TypeError,
            named("a", not_sequence("dict_keys")), id="dict-keys"),
    refused("add_n", ([1.0], 5), {}, TypeError, named("b", not_sequence("int")), id="int"),
    refused("add_n", (None, [1.0]), {}, TypeError, named("a", not_sequence("NoneType")),
            id="none"),
    refused("add_n", (Outer.Inner(), [1.0]), {}, TypeError,
            named("a", not_sequence("Outer.Inner")), id="nested-class"),
    refused("add_n", (Unnamable(), [1.0]), {}, TypeError,
            named("a", not_sequence("<failed to extract type name>")), id="unencodable-name"),
    refused("octonion_norm_n", ([1.0],), {}, TypeError, named("batch", not_sequence("float")),
            id="inner-float"),
    refused("e8_norms_squared_n", ([[1.0], None],), {}, TypeError,
            named("points", not_sequence("NoneType")), id="inner-none-later"),
    refused("spectral_flow_batch", (None, 1), {}, TypeError,
            named("starts", not_sequence("NoneType")), id="starts-none"),
    refused("geometric_product_n", (MV, {1.0: 1}, [1, 1]), {}, TypeError,
            named("b", not_sequence("dict")), id="3-param-dict-middle"),
    refused("geometric_product_n", (MV, MV, 3), {}, TypeError,
            named("signature", not_sequence("int")), id="signature-int"),
    # Point pairs: a tuple (or subclass) of exactly two floats.
    refused("spectral_flow_batch", ([[0.0, 1.0]], 3), {}, TypeError,
            named("starts", not_tuple("list")), id="pair-list"),
    refused("spectral_flow_batch", ([(0.0, 1.0), 1.0], 3), {}, TypeError,
            named("starts", not_tuple("float")), id="pair-float-later"),
    refused("spectral_flow_batch", ([Outer.Inner()], 3), {}, TypeError,
            named("starts", not_tuple("Outer.Inner")), id="pair-nested-class"),
    refused("spectral_flow_batch", ([Unnamable()], 3), {}, TypeError,
            named("starts", not_tuple("<failed to extract type name>")),
            id="pair-unencodable-name"),
    refused("spectral_flow_batch", ([[0.0, 1.0]], -1), {}, TypeError,
            named("starts", not_tuple("list")), id="pair-before-count"),
    refused("spectral_flow_batch", ([(0.0, 1.0, 2.0)], 3), {}, ValueError, pair_size(3),
            id="pair-3"),
    refused("spectral_flow_batch", ([()], 3), {}, ValueError, pair_size(0), id="pair-0"),
    refused("spectral_flow_batch", ([(0.0, 1.0), (1.0,)], 3), {}, ValueError, pair_size(1),
            id="pair-1-later"),
    refused("spectral_flow_batch", ([(0.0, "y")], 3), {}, TypeError,
            named("starts", float_refusal("y")), id="pair-item-str"),
    refused("spectral_flow_batch", ([(10**400, 0.0)], 3), {}, OverflowError, FLOAT_TOO_BIG,
            id="pair-item-huge-int"),
    # Signature entries: ints in [-128, 127].
    refused("geometric_product_n", (MV, MV, [200]), {}, OverflowError, OUT_OF_RANGE,
            id="signature-200"),
    refused("geometric_product_n", (MV, MV, [128]), {}, OverflowError, OUT_OF_RANGE,
            id="signature-128"),
    refused("geometric_product_n", (MV, MV, [-129]), {}, OverflowError, OUT_OF_RANGE,
            id="signature--129"),
    refused("geometric_product_n", (MV, MV, [1, -1, 128]), {}, OverflowError, OUT_OF_RANGE,
            id="signature-later"),
    refused("geometric_product_n", (MV, MV, [Index(200)]), {}, OverflowError, OUT_OF_RANGE,
            id="signature-index-200"),
    refused("geometric_product_n", (MV, MV, [2**70]), {}, OverflowError, LONG_TOO_BIG,
            id="signature-huge"),
    refused("geometric_product_n", (MV, MV, [-(2**70)]), {}, OverflowError, LONG_TOO_BIG,
            id="signature-huge-negative"),
    refused("geometric_product_n", (MV, MV, [1.0]), {}, TypeError,
            named("signature", index_refusal(1.0)), id="signature-float"),
    refused("geometric_product_n", (MV, MV, [1, "1"]), {}, TypeError,
            named("signature", index_refusal("1")), id="signature-str-item"),
    refused("geometric_product_n", (MV, MV, [None]), {}, TypeError,
            named("signature", index_refusal(None)), id="signature-none"),
    # Floats: the interpreter's own conversion decides.
    refused("add_n", (["x"], [1.0]), {}, TypeError, named("a", float_refusal("x")),
            id="float-str"),
    refused("add_n", ([1.0] * 1000 + [None], [1.0]), {}, TypeError,
            named("a", float_refusal(None)), id="float-last-of-long"),
    refused("add_n", ([1.0], [1.0, object()]), {}, TypeError,
            named("b", float_refusal(object())), id="float-object"),
    refused("add_n", ([Floaty(1)], [1.0]), {}, TypeError, named("a", float_refusal(Floaty(1))),
            id="float-dunder-returns-int"),
    refused("spectral_flow_step", ("1", 2.0), {}, TypeError, named("x", float_refusal("1")),
            id="x-str"),
    refused("spectral_flow_step", (1.0, None), {}, TypeError, named("y", float_refusal(None)),
            id="y-none"),
    refused("spectral_flow_n", (0.0, 1j, 3), {}, TypeError, named("y0", float_refusal(1j)),
            id="y0-complex"),
    refused("spectral_flow_n", (0.0, [1.0], -1), {}, TypeError,
            named("y0", float_refusal([1.0])), id="y0-list-before-count"),
    refused("octonion_mul_n", ([OK8], [[1.0, "x"]]), {}, TypeError,
            named("b_batch", float_refusal("x")), id="inner-element"),
    refused("geometric_product_n", ([["x"]], ["12"], "12"), {}, TypeError,
            named("a", float_refusal("x")), id="3-param-first-failure-only"),
    refused("add_n", ([10**400], [1.0]), {}, OverflowError, FLOAT_TOO_BIG, id="float-huge-int"),
    refused("spectral_flow_step", (0.0, -(10**400)), {}, OverflowError, FLOAT_TOO_BIG,
            id="y-huge-negative-int"),
    # Counts: ints in [0, 2**64 - 1], or what __index__ gives.
    refused("spectral_flow_n", (0.0, 1.0, -1), {}, OverflowError, NEGATIVE_COUNT,
            id="count-negative"),
    refused("spectral_flow_n", (0.0, 1.0, -(2**70)), {}, OverflowError, NEGATIVE_COUNT,
            id="count-huge-negative"),
    refused("spectral_flow_n", (0.0, 1.0, 2**64), {}, OverflowError, COUNT_TOO_BIG,
            id="count-2**64"),
    refused("spectral_flow_n", (0.0, 1.0, IntSub(-1)), {}, OverflowError, NEGATIVE_COUNT,
            id="count-int-subclass-negative"),
    refused("spectral_flow_n", (0.0, 1.0, Index(-1)), {}, OverflowError, NEGATIVE_COUNT,
            id="count-index-negative"),
    refused("spectral_flow_n", (0.0, 1.0, Index(2**64)), {}, OverflowError, COUNT_TOO_BIG,
            id="count-index-2**64"),
    refused("spectral_flow_n", (0.0, 1.0, 2.5), {}, TypeError,
            named("n_steps", index_refusal(2.5)), id="count-float"),
    refused("spectral_flow_n", (0.0, 1.0, 3.0), {}, TypeError,
            named("n_steps", index_refusal(3.0)), id="count-integral-float"),
    refused("spectral_flow_n", (0.0, 1.0, "3"), {}, TypeError,
            named("n_steps", index_refusal("3")), id="count-str"),
    refused("spectral_flow_n", (0.0, 1.0, None), {}, TypeError,
            named("n_steps", index_refusal(None)), id="count-none"),
    refused("spectral_flow_n", (0.0, 1.0, Index(1.5)), {}, TypeError,
            named("n_steps", index_refusal(Index(1.5))), id="count-index-returns-float"),
    refused("spectral_flow_batch", ([], 2.5), {}, TypeError,
            named("n_steps", index_refusal(2.5)), id="count-after-empty-starts"),
    refused("spectral_flow_batch", ([(0.0, 1.0)], -1), {}, OverflowError, NEGATIVE_COUNT,
            id="batch-count-negative"),
    # Errors the objects raise themselves while being iterated or converted.
    refused("add_n", (IterRaises(ValueError("iter says no")), [1.0]), {}, ValueError,
            "iter says no", id="iter-raises-value-error"),
    refused("add_n", (IterRaises(TypeError("iter says no")), [1.0]), {}, TypeError,
            named("a", "iter says no"), id="iter-raises-type-error"),
    refused("add_n", ([1.0], NextRaises(TypeError("next says no"))), {}, TypeError,
            named("b", "next says no"), id="next-raises-type-error"),
    refused("add_n", ([1.0], NextRaises(KeyError("k"))), {}, KeyError, "'k'",
            id="next-raises-key-error"),
    refused("add_n", (GetItemOnly([1.0], TypeError("item says no")), [1.0]), {}, TypeError,
            named("a", "item says no"), id="getitem-raises-type-error"),
    refused("add_n", (NonIterator([1.0]), [1.0]), {}, TypeError,
            named("a", said(iter, NonIterator([1.0]))), id="iter-returns-non-iterator"),
    refused("add_n", ([FloatRaises(TypeError("float says no"))], [1.0]), {}, TypeError,
            named("a", "float says no"), id="float-raises-type-error"),
    refused("add_n", ([FloatRaises(ZeroDivisionError("float says no"))], [1.0]), {},
            ZeroDivisionError, "float says no", id="float-raises-other"),
    refused("add_n", ([FloatRaises(SubTypeError("float says no"))], [1.0]), {}, SubTypeError,
            "float says no", id="float-raises-type-error-subclass"),
    refused("add_n", ([FloatRaises(TypeError("bad \udc80 text"))], [1.0]), {}, TypeError,
            named("a", f"bad {REPLACEMENT * 3} text"), id="message-lone-surrogate"),
    refused("add_n", ([FloatRaises(TypeError())], [1.0]), {}, TypeError, named("a", ""),
            id="message-empty"),
    refused("add_n", ([FloatRaises(TypeError("x", 2))], [1.0]), {}, TypeError,
            named("a", "('x', 2)"), id="message-is-str-of-error"),
    refused("spectral_flow_n", (0.0, 1.0, IndexRaises(TypeError("index says no"))), {},
            TypeError, named("n_steps", "index says no"), id="index-raises-type-error"),
    refused("spectral_flow_n", (0.0, 1.0, IndexRaises(ArithmeticError("index says no"))), {},
            ArithmeticError, "index says no", id="index-raises-other"),
    refused("octonion_norm_n", ([OK8, NextRaises(TypeError("inner says no"))],), {}, TypeError,
            named("batch", "inner says no"), id="inner-next-raises"),
    refused("spectral_flow_batch", ([(0.0, FloatRaises(TypeError("y says no")))], 1), {},
            TypeError, named("starts", "y says no"), id="pair-item-raises"),
    refused("geometric_product_n", (MV, MV, [1, IndexRaises(TypeError("entry says no"))]), {},
            TypeError, named("signature", "entry says no"), id="signature-index-raises"),
]


@pytest.mark.parametrize("fn, args, kwargs, exc, message", REFUSED)
def test_refused_call(q, capfd, fn, args, kwargs, exc, message):
    with pytest.raises(BaseException) as info:
        getattr(q, fn)(*args, **kwargs)
    assert type(info.value) is exc, repr(info.value)
    assert str(info.value) == message
    # Argument errors are the caller's business: no failure report.
    assert capfd.readouterr().err == ""


# ---------------------------------------------------------------------------
# Name-the-error keeps the cause; everything but an exact TypeError passes as is.


def _raising_call(where, error):
    """(function, args, parameter) whose conversion meets `error` at `where`."""
    return {
        "element": ("add_n", ([1.0, FloatRaises(error)], [1.0, 1.0]), "a"),
        "iteration": ("add_n", ([1.0], NextRaises(error)), "b"),
        "iterator": ("add_n", (IterRaises(error), [1.0]), "a"),
        "inner-element": ("octonion_norm_n", ([OK8, [FloatRaises(error)]],), "batch"),
        "pair-item": ("spectral_flow_batch", ([(FloatRaises(error), 0.0)], 1), "starts"),
        "count": ("spectral_flow_n", (0.0, 1.0, IndexRaises(error)), "n_steps"),
        "signature-entry": ("geometric_product_n", (MV, MV, [IndexRaises(error)]), "signature"),
    }[where]


WHERE = ["element", "iteration", "iterator", "inner-element", "pair-item", "count",
         "signature-entry"]


def _type_error_with_cause(cause):
    try:
        if cause is None:
            raise TypeError("outer")
        raise TypeError("outer") from cause
    except TypeError as e:
        return e


@pytest.mark.parametrize("with_cause", [True, False], ids=["cause", "no-cause"])
@pytest.mark.parametrize("where", WHERE)
def test_named_type_error_keeps_the_cause(q, where, with_cause):
    cause = ValueError("inner") if with_cause else None
    original = _type_error_with_cause(cause)
    fn, args, param = _raising_call(where, original)
    with pytest.raises(TypeError) as info:
        getattr(q, fn)(*args)
    renamed = info.value
    assert type(renamed) is TypeError
    assert renamed is not original
    assert str(renamed) == named(param, "outer")
    assert renamed.args == (named(param, "outer"),)
    assert renamed.__cause__ is cause


@pytest.mark.parametrize(
    "error",
    [SubTypeError("sub"), ValueError("value"), KeyError("key"), OverflowError("over"),
     RuntimeError("runtime")],
    ids=lambda e: type(e).__name__,
)
@pytest.mark.parametrize("where", WHERE)
def test_other_errors_reach_the_caller_unchanged(q, where, error):
    fn, args, _ = _raising_call(where, error)
    with pytest.raises(type(error)) as info:
        getattr(q, fn)(*args)
    assert info.value is error
    assert info.value.args == error.args


class Unprintable:
    def __str__(self):
        raise RuntimeError("cannot describe")


class Keys:
    class Unprintable(str):
        """A keyword name that cannot be described."""

        def __str__(self):
            raise RuntimeError("cannot describe")


def test_unprintable_error_is_described_by_its_type(q, monkeypatch):
    # str() of a TypeError holding one argument is str() of that argument.
    error = TypeError(Unprintable())
    seen = []
    monkeypatch.setattr("sys.unraisablehook", seen.append)
    with pytest.raises(TypeError) as info:
        q.add_n([FloatRaises(error)], [1.0])
    assert str(info.value) == named("a", "<unprintable TypeError object>")
    assert [(u.exc_type, u.object) for u in seen] == [(RuntimeError, error)]


def test_unprintable_keyword_is_described_by_its_type(q, monkeypatch):
    key = Keys.Unprintable("c")
    seen = []
    monkeypatch.setattr("sys.unraisablehook", seen.append)
    with pytest.raises(TypeError) as info:
        q.add_n([1.0], [2.0], **{key: 1})
    # The type's own name, not its qualified name.
    assert str(info.value) == (
        "add_n() got an unexpected keyword argument '<unprintable Unprintable object>'"
    )
    assert len(seen) == 1
    assert seen[0].exc_type is RuntimeError and seen[0].object is key


# ---------------------------------------------------------------------------
# Conversion order.


class Log(list):
    def vector(self, name, values, fail_at=None):
        return _Traced(self, name, values, fail_at)


class _TracedNumber:
    def __init__(self, log, name, value, fail):
        self.log, self.name, self.value, self.fail = log, name, value, fail

    def _read(self):
        self.log.append(self.name)
        if self.fail:
            raise ValueError(self.name)
        return self.value

    def __float__(self):
        return float(self._read())

    def __index__(self):
        return int(self._read())


class _Traced:
    def __init__(self, log, name, values, fail_at):
        self.log, self.name = log, name
        self.items = [
            _TracedNumber(log, f"{name}[{i}]", v, i == fail_at) for i, v in enumerate(values)
        ]

    def __len__(self):
        self.log.append(f"{self.name}:len")
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        self.log.append(f"{self.name}:iter")
        for item in self.items:
            self.log.append(f"{self.name}:next")
            yield item
        self.log.append(f"{self.name}:end")


def _reads(name, n):
    out = [f"{name}:len", f"{name}:iter"]
    for i in range(n):
        out += [f"{name}:next", f"{name}[{i}]"]
    return out + [f"{name}:end"]


def test_parameters_convert_one_after_another(q):
    log = Log()
    result = q.add_n(log.vector("a", [1.0, 2.0]), log.vector("b", [0.5, 0.25]))
    assert hexed(result) == hexed([1.5, 2.25])
    assert log == _reads("a", 2) + _reads("b", 2)


def test_first_failure_ends_the_conversion(q):
    log = Log()
    with pytest.raises(ValueError, match=r"^b\[1\]$"):
        q.geometric_product_n(
            [log.vector("a", [1.0, 2.0, 3.0, 4.0])],
            [log.vector("b", [1.0, 2.0, 3.0, 4.0], fail_at=1)],
            log.vector("s", [1, 1]),
        )
    # b stops at its failing element and the signature is never looked at.
    assert log == _reads("a", 4) + ["b:len", "b:iter", "b:next", "b[0]", "b:next", "b[1]"]


def test_batch_converts_each_inner_vector_completely(q):
    log = Log()
    outer = Seq([log.vector("v0", [3.0, 4.0]), log.vector("v1", [0.0])])
    assert hexed(q.e8_norms_squared_n(outer)) == hexed([25.0, 0.0])
    assert log == _reads("v0", 2) + _reads("v1", 1)


def test_binding_errors_come_before_any_conversion(q):
    log = Log()
    with pytest.raises(TypeError, match="unexpected keyword argument 'c'"):
        q.add_n(log.vector("a", [1.0]), log.vector("b", [1.0]), c=1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'signature'"):
        q.geometric_product_n(log.vector("a", [1.0]), b=log.vector("b", [1.0]))
    assert log == []


# ---------------------------------------------------------------------------
# Accepted inputs: each call against its result, or against the same call with
# plain lists, floats and ints.


class Plain:
    """The expected result is that of the same function on these plain arguments."""

    def __init__(self, *args):
        self.args = args


def accepted(fn, args, kwargs, expected, id):
    return pytest.param(fn, args, kwargs, expected, id=id)


ACCEPTED = [
    accepted("add_n", (b"\x01\x02", [1.0, 2.0]), {}, [2.0, 4.0], id="bytes"),
    accepted("add_n", ((1, 2), [True, 0.5]), {}, [2.0, 2.5], id="tuple-int-bool"),
    accepted("add_n", (range(3), [0.5] * 3), {}, [0.5, 1.5, 2.5], id="range"),
    accepted("add_n", (bytearray(b"\x03"), [0.25]), {}, [3.25], id="bytearray"),
    accepted("add_n", (array.array("d", [1.5, -2.0]), [1.0, 1.0]), {}, [2.5, -1.0],
             id="array-d"),
    accepted("add_n", (array.array("i", [7]), [1.0]), {}, [8.0], id="array-i"),
    accepted("add_n", (memoryview(b"\x02"), [1.0]), {}, [3.0], id="memoryview-bytes"),
    accepted("add_n", (DOUBLES[::2], [0.0, 0.0]), {}, [1.0, -3.0], id="memoryview-strided"),
    accepted("add_n", (DOUBLES[::-1], [0.0] * 4), {}, [-4.0, -3.0, 2.0, 1.0],
             id="memoryview-reversed"),
    accepted("add_n", (array.array("f", [0.1]), [0.0]), {}, [0.10000000149011612],
             id="array-f-is-not-doubles"),
    accepted("e8_norms_squared_n", ([DOUBLES[1::2], array.array("d", [3.0, 4.0])],), {},
             [20.0, 25.0], id="batch-of-buffers"),
    accepted("add_n", (collections.deque([1.0, 2.0]), [1.0, 1.0]), {}, [2.0, 3.0], id="deque"),
    accepted("add_n", (collections.UserList([1.0]), [1.0]), {}, [2.0], id="userlist"),
    accepted("add_n", (ReversedList([1.0, 2.0]), [0.0, 0.0]), {}, [2.0, 1.0],
             id="list-subclass-iterates"),
    accepted("add_n", (ReversedTuple((1.0, 2.0)), [0.0, 0.0]), {}, [2.0, 1.0],
             id="tuple-subclass-iterates"),
    accepted("add_n", (GetItemOnly([1.0, 2.0]), [0.0, 0.0]), {}, [1.0, 2.0], id="getitem-only"),
    accepted("add_n", (Seq([1.0, 2.0], length=ZeroDivisionError("len")), [1.0, 1.0]), {},
             [2.0, 3.0], id="len-raises"),
    accepted("add_n", (Seq([1.0, 2.0], length=2**62), [1.0, 1.0]), {}, [2.0, 3.0],
             id="len-2**62"),
    accepted("add_n", (Seq([1.0, 2.0], length=2**63), [1.0, 1.0]), {}, [2.0, 3.0],
             id="len-overflows"),
    accepted("add_n", (Seq([1.0, 2.0], length=-1), [1.0, 1.0]), {}, [2.0, 3.0],
             id="len-negative"),
    accepted("add_n", (Seq([1.0, 2.0, 3.0], length=0), [1.0, 1.0, 1.0]), {}, [2.0, 3.0, 4.0],
             id="len-too-small"),
    accepted("add_n", (Seq([1.0, 2.0], length=10), [1.0, 1.0]), {}, [2.0, 3.0],
             id="len-too-large"),
    accepted("add_n", ([], []), {}, [], id="empty"),
    accepted("add_n", ([-1, Floaty(-1.0), Index(-1), IntSub(-1)], [0.0] * 4), {},
             [-1.0] * 4, id="minus-one-is-a-value"),
    accepted("add_n", ([Fraction(1, 4), Decimal("0.5"), FloatSub(2.5)], [0.0] * 3), {},
             [0.25, 0.5, 2.5], id="float-likes"),
    accepted("add_n", ([2**53 + 1, True, False], [0.0] * 3), {}, [2.0**53, 1.0, 0.0],
             id="ints-round"),
    accepted("add_n", (), {Outer.Shown("b"): [2.0], StrSub("a"): [1.0]}, [3.0],
             id="keyword-str-subclass"),
    accepted("add_n", (), {"b": [2.0], "a": [1.0]}, [3.0], id="keywords-by-name"),
    # A keyword name built at run time is not the interned parameter name.
    accepted("spectral_flow_n", (0.5, -1.25), {"".join(["n_", "steps"]): 2},
             Plain(0.5, -1.25, 2), id="keyword-not-interned"),
    accepted("spectral_flow_n", (0.5, -1.25, True), {}, Plain(0.5, -1.25, 1), id="count-true"),
    accepted("spectral_flow_n", (0.5, -1.25, False), {}, Plain(0.5, -1.25, 0),
             id="count-false"),
    accepted("spectral_flow_n", (0.5, -1.25, Index(3)), {}, Plain(0.5, -1.25, 3),
             id="count-index"),
    accepted("spectral_flow_n", (0.5, -1.25, IntSub(2)), {}, Plain(0.5, -1.25, 2),
             id="count-int-subclass"),
    accepted("spectral_flow_n", (0.5, -1.25, IntSubIndex(2)), {}, Plain(0.5, -1.25, 2),
             id="count-int-subclass-value"),
    accepted("spectral_flow_n", (Index(1), Floaty(0.5), 1), {}, Plain(1.0, 0.5, 1),
             id="float-index-and-dunder"),
    accepted("spectral_flow_step", (True, IntSub(2)), {}, Plain(1.0, 2.0), id="float-bool-int"),
    accepted("spectral_flow_batch", ([Point(0.5, -1.25)], Index(2)), {},
             Plain([(0.5, -1.25)], 2), id="pair-namedtuple"),
    accepted("spectral_flow_batch", (((1, True),), 1), {}, Plain([(1.0, 1.0)], 1),
             id="pairs-tuple-of-int-pairs"),
    accepted("spectral_flow_batch", ([], 5), {}, [], id="no-starts"),
    accepted("geometric_product_n", (MV, MV, (-128, 127)), {}, Plain(MV, MV, [-128, 127]),
             id="signature-extremes"),
    accepted("geometric_product_n", (MV, MV, [Index(-128), Index(127)]), {},
             Plain(MV, MV, [-128, 127]), id="signature-index-extremes"),
    accepted("geometric_product_n", (MV, MV, [True, IntSub(-1)]), {}, Plain(MV, MV, [1, -1]),
             id="signature-bool-int-subclass"),
    accepted("geometric_product_n", (MV, MV, [IntSubIndex(-1), 1]), {}, Plain(MV, MV, [-1, 1]),
             id="signature-int-subclass-value"),
    accepted("geometric_product_n", (MV, MV, b"\x01\x02"), {}, Plain(MV, MV, [1, 2]),
             id="signature-bytes"),
    accepted("geometric_product_n", (MV, MV, range(-1, 1)), {}, Plain(MV, MV, [-1, 0]),
             id="signature-range"),
    accepted("octonion_norm_n", (([3.0, 4.0], (5.0, 12.0)),), {}, [5.0, 13.0],
             id="batch-of-mixed"),
    accepted("octonion_norm_n", ([b"\x03\x04", range(0), array.array("d", [5.0, 12.0])],), {},
             Plain([[3.0, 4.0], [], [5.0, 12.0]]), id="batch-of-sequences"),
    accepted("e8_norms_squared_n", (Seq([Seq([1.0, 2.0], length=2**62)], length=-1),), {},
             [5.0], id="batch-lying-lengths"),
    accepted("e8_norms_squared_n", ([],), {}, [], id="empty-batch"),
]


@pytest.mark.parametrize("fn, args, kwargs, expected", ACCEPTED)
def test_accepted_call(q, fn, args, kwargs, expected):
    f = getattr(q, fn)
    if isinstance(expected, Plain):
        expected = f(*expected.args)
    assert hexed(f(*args, **kwargs)) == hexed(expected)


def test_largest_count_is_converted(q, fault):
    # 2**64 - 1 is a count, not an error: it reaches the trajectory, which is
    # then too large to allocate.
    for n in (2**64 - 1, Index(2**64 - 1)):
        with fault("capacity overflow"):
            q.spectral_flow_n(0.0, 1.0, n)


# ---------------------------------------------------------------------------
# Results are new objects throughout.


def _objects(value, out):
    out.append(value)
    if isinstance(value, (list, tuple)):
        for item in value:
            _objects(item, out)
    return out


E0 = [1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]


@pytest.mark.parametrize(
    "fn, args",
    [
        ("add_n", ([1.0, 1.0, 0.0], [1.0, 1.0, 0.0])),
        ("octonion_mul", (E0, [2.0, 2.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0])),
        ("octonion_mul_n", ([E0, E0], [E0, E0])),
        ("octonion_norm_n", ([E0, E0],)),
        ("e8_norms_squared_n", ([[1.0], [1.0]],)),
        ("spectral_flow_n", (0.0, 0.0, 3)),
        ("spectral_flow_batch", ([(0.5, 0.5), (0.5, 0.5)], 2)),
        ("geometric_product_n", ([[1.0, 0.0, 0.0, 0.0]] * 2, [[1.0, 0.0, 0.0, 2.0]] * 2, [1, 1])),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_results_are_fresh_objects(q, fn, args):
    result = getattr(q, fn)(*args)
    produced = _objects(result, [])
    # Every float, tuple and list of the result is its own object, and none
    # of them is an object of the arguments.
    assert len({id(o) for o in produced}) == len(produced)
    given = {id(o) for a in args for o in _objects(a, [])}
    assert not given & {id(o) for o in produced}
    floats = [o for o in produced if isinstance(o, float)]
    assert len(floats) >= 2 and len({o.hex() for o in floats}) < len(floats), "needs equal values"
