#!/usr/bin/env python3
"""Fuzzer of argument binding and conversion, with hostile argument objects.

Each input is read as a recipe for one call: a function, how its arguments
are passed (positions, keywords, malformed calls, keyword names that are not
valid UTF-8), and for each argument a tree of values: floats (the special
ones often), ints, bools, str and bytes, lists, tuples, arrays, nested and
deeply nested sequences, and hostile objects whose __len__, __iter__,
__next__, __float__, __index__ and __str__ raise, return the wrong type,
lie about the length, call back into the module, raise a FaultException
again, or mutate the list being converted.

The recipe is built into objects twice: one copy goes to the module, the
other to the pure-Python model of the same call (tests/conversion_model.py:
binding, conversion, the reference kernels). The oracle: the process does not
crash (and, in a sanitizer build, no sanitizer reports), the module raises
only Python exceptions, and its outcome equals the model's: the same result
bit for bit, or the same exception type and message.

Run:
  python fuzz/fuzz_convert.py [libFuzzer flags] [CORPUS_DIR]   # with atheris
  python fuzz/fuzz_convert.py --random N [--seed S]            # without it
Either takes --function NAME to call only that function; --help prints this
text.

With atheris, the model (which mirrors the module's conversion branch for
branch) and this harness are instrumented, so coverage of the model guides
the search. --random runs N inputs of random bytes from a fixed seed. The
module is imported from sys.path as usual (PYTHONPATH for a build tree).
QOR_FUZZ_QUIET=1 sends the module's failure reports to /dev/null: those of
each call and the one provoked at start-up, when the harness learns the
module's exception class.
"""

import array
import os
import random
import struct
import sys
from pathlib import Path

# Before anything is imported, so that the help needs neither the module nor
# atheris (whose own flags are libFuzzer's, e.g. -help=1).
if __name__ == "__main__" and {"-h", "--help"} & set(sys.argv[1:]):
    print(__doc__.strip())
    sys.exit(0)

TESTS = Path(__file__).resolve().parents[1] / "tests"
sys.path.insert(0, str(TESTS))

try:
    import atheris
except ImportError:  # --random works without it
    atheris = None

if atheris is not None and "--random" not in sys.argv:
    with atheris.instrument_imports(include=["conversion_model", "reference"]):
        import conversion_model as model
else:
    import conversion_model as model

import qor_spectral_core as q  # noqa: E402

QUIET = os.environ.get("QOR_FUZZ_QUIET") == "1"


class Quiet:
    """Standard error to /dev/null for the duration (QOR_FUZZ_QUIET=1)."""

    def __enter__(self):
        if QUIET:
            sys.stderr.flush()
            self.saved = os.dup(2)
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 2)
            os.close(devnull)

    def __exit__(self, *exc):
        if QUIET:
            os.dup2(self.saved, 2)
            os.close(self.saved)


# Learning the exception class provokes one failure, the process's first
# report (the one with the backtrace note): quiet too.
with Quiet():
    model.learn(q)
FAULT = model.fault_class

# ---------------------------------------------------------------------------
# Reading the input.


class Source:
    """Draws small decisions from the input bytes; zeros once they run out."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        b = self.data[self.pos]
        self.pos += 1
        return b

    def below(self, n):
        """An int in [0, n)."""
        if n <= 1:
            return 0
        v = self.byte()
        if n > 256:
            v = v << 8 | self.byte()
        return v % n

    def pick(self, seq):
        return seq[self.below(len(seq))]

    def chance(self, k):
        """True about once in k; False once the input has run out, as every
        draw then takes its first, plainest choice."""
        return self.below(k) == k - 1

    def raw_double(self):
        return struct.unpack("<d", bytes(self.byte() for _ in range(8)))[0]


SPECIALS = (
    0.0, -0.0, 1.0, -1.0, 2.5, -3.0, float("nan"), float("inf"), float("-inf"),
    5e-324, -5e-324, 2.2250738585072014e-308, 1e-300, -1e-300, 1e200, 1.7976931348623157e308,
    -1.7976931348623157e308, 709.78, 1000.0, 2.0**-27,
)
TEXTS = ("", "x", "1.5", "ab", "\udc80", "a\udcffb", "\u03a6", "nan")
EXCEPTIONS = (TypeError, ValueError, RuntimeError, OverflowError, IndexError, ZeroDivisionError,
              MemoryError, RecursionError, StopIteration, KeyError)

# ---------------------------------------------------------------------------
# Recipes: plain data (tuples) that can be built into fresh objects any
# number of times with the same behaviour.


def draw_double(src):
    if src.chance(3):
        return src.raw_double()
    return src.pick(SPECIALS)


def draw_misbehaviour(src):
    """What a hook does: ('value',) or one of the hostile ways."""
    return src.pick([
        ("value",), ("value",), ("value",),
        ("raise", src.below(len(EXCEPTIONS)), src.pick(TEXTS)),
        ("wrong", src.pick(["int", "str", "floatsub", "intsub", "none", "bool"])),
        ("fault", src.pick(TEXTS + ("\udc80 fault", ""))),
        ("unprintable", src.chance(2)),
        ("reenter",),
        ("mutate", src.below(6)),
        ("typeerror-with-cause",),
    ])


def draw_number(src, depth=0):
    roll = src.below(16)
    if roll < 7:
        return ("float", draw_double(src))
    if roll < 9:
        return ("int", src.pick([0, 1, -1, 7, 2**53 + 1, -(2**63), 2**64, 10**400, 255, -129]))
    if roll == 9:
        return ("bool", src.chance(2))
    if roll == 10:
        return ("hnum", draw_misbehaviour(src), draw_misbehaviour(src), draw_double(src))
    if roll == 11:
        return ("hidx", draw_misbehaviour(src), src.pick([0, 1, -1, 3, 200, 2**70]))
    if roll == 12:
        return ("floatsub", draw_double(src))
    if roll == 13:
        return ("intsub", src.pick([0, 2, -5, 300]))
    if roll == 14:
        return ("str", src.pick(TEXTS))
    return draw_value(src, depth + 1)


def draw_items(src, depth, item):
    n = src.pick([0, 1, 2, 3, 5, 8, 8, 9, 16])
    return [item(src, depth + 1) for _ in range(n)]


def draw_sequence(src, depth, item):
    """A container of items drawn by `item`, in one of many forms."""
    kind = src.below(14)
    if kind < 4:
        return ("list", draw_items(src, depth, item))
    if kind < 6:
        return ("tuple", draw_items(src, depth, item))
    if kind == 6:
        return ("array", [draw_double(src) for _ in range(src.pick([0, 1, 3, 8]))])
    if kind == 7:
        return ("bytes", bytes(src.below(256) for _ in range(src.below(9))))
    if kind == 8:
        return ("hseq", src.pick(["true", "big", "huge", "neg", "raise", "str", "fault"]),
                src.pick(["ok", "ok", "raise", "nonit", "stop-early", "raise-after", "mutate"]),
                src.below(4), draw_items(src, depth, item))
    if kind == 9:
        return ("hlist", src.pick(["true", "big", "raise"]), src.pick(["ok", "raise", "reversed"]),
                draw_items(src, depth, item))
    if kind == 10:
        return ("mutlist", draw_items(src, depth, item), src.below(6))
    if kind == 11:
        return ("deep", src.pick([2, 3, 50, 1000]))
    if kind == 12:
        return ("range", src.below(5), src.below(300))
    return draw_value(src, depth + 1)


def draw_value(src, depth=0):
    """Anything at all, for an argument of any kind."""
    if depth > 3:
        return ("float", draw_double(src))
    roll = src.below(10)
    if roll < 3:
        return draw_number(src, depth)
    if roll < 5:
        return draw_sequence(src, depth, draw_number)
    if roll == 5:
        return ("str", src.pick(TEXTS))
    if roll == 6:
        return ("hstr", src.pick(TEXTS))
    if roll == 7:
        return ("none",)
    if roll == 8:
        return ("dict", draw_items(src, depth, draw_number))
    return ("set", [draw_double(src) for _ in range(src.below(3))])


def draw_vector(src, depth=0):
    return draw_value(src, depth) if src.chance(12) else draw_sequence(src, depth, draw_number)


def draw_batch(src, depth=0):
    return draw_value(src, depth) if src.chance(12) else draw_sequence(src, depth, draw_vector)


def draw_pair(src, depth=0):
    if src.chance(6):
        return draw_value(src, depth)
    kind = src.pick(["tuple", "tuple", "htuple"])
    n = 2 if not src.chance(5) else src.pick([0, 1, 3])
    return (kind, [draw_number(src, depth + 1) for _ in range(n)])


def draw_pairs(src, depth=0):
    return draw_value(src, depth) if src.chance(12) else draw_sequence(src, depth, draw_pair)


def draw_count(src, depth=0):
    if src.chance(4):
        number = draw_number(src, depth)
        # A count between 2^20 and the capacity limit would ask the module for
        # storage the machine may not have, and the model for as many steps.
        if number[0] == "int" and 2**20 < number[1] < 2**59 - 1:
            return ("int", 2**59 - 1)
        return number
    return ("int", src.pick([0, 1, 2, 5, 12, 2**59 - 1, 2**64 - 1, -1, 2**64]))


def draw_small_int(src, depth=0):
    if src.chance(3):
        return draw_number(src, depth)
    return ("int", src.pick([1, -1, 0, 2, 127, -128, 128]))


def draw_signature(src, depth=0):
    if src.chance(10):
        return ("list", [("int", 1)] * src.pick([60, 61]))
    if src.chance(8):
        # Algebras of up to 2^59 coefficients, far more than any operand
        # drawn here holds: a pair fails its reads (or takes no part) before
        # its result would be needed. The entries repeat a short cycle.
        n = 4 + src.below(56)
        cycle = [draw_small_int(src, depth + 1) for _ in range(1 + src.below(3))]
        return (src.pick(["list", "tuple"]), [cycle[i % len(cycle)] for i in range(n)])
    if src.chance(12):
        return draw_value(src, depth)
    n = src.pick([0, 1, 2, 3])
    return (src.pick(["list", "tuple"]), [draw_small_int(src, depth + 1) for _ in range(n)])


KINDS = {
    "add_n": (draw_vector, draw_vector),
    "octonion_mul": (draw_vector, draw_vector),
    "octonion_mul_n": (draw_batch, draw_batch),
    "octonion_norm_n": (draw_batch,),
    "spectral_flow_step": (draw_number, draw_number),
    "spectral_flow_n": (draw_number, draw_number, draw_count),
    "spectral_flow_batch": (draw_pairs, draw_count),
    "e8_norms_squared_n": (draw_batch,),
    "geometric_product_n": (draw_batch, draw_batch, draw_signature),
}
NAMES = sorted(KINDS)


# Set by --function NAME: every input calls that function.
ONLY = None


def draw_call(src):
    name = ONLY if ONLY is not None else src.pick(NAMES)
    params = [p for p, _ in model.FUNCTIONS[name][0]]
    values = [draw(src) for draw in KINDS[name]]
    k = len(params) if src.chance(2) else src.below(len(params) + 1)
    positional = values[:k]
    keywords = [[params[i], values[i]] for i in range(k, len(params))]
    if src.chance(2):
        keywords.reverse()
    if src.chance(8):
        odd = src.pick(["c", "\udc80", "a\udc80", "", "x0\udcff", params[0], "kstr"])
        keywords.insert(src.below(len(keywords) + 1), [odd, ("float", 1.0)])
    if src.chance(10):
        positional.append(("float", 2.0))
    if src.chance(10) and positional:
        positional.pop()
    return (name, positional, keywords)


# ---------------------------------------------------------------------------
# Building recipes into objects.


class FloatSub(float):
    def __float__(self):
        return 12345.0  # never called: a float subclass is read as it is


class IntSub(int):
    def __index__(self):
        return 54321  # never called: an int subclass is read as it is


class HStr(str):
    pass


class KStr(str):
    """A keyword name whose str() is its own."""

    def __str__(self):
        return "kstr-as-text"


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class NonStr(Exception):
    def __str__(self):
        return 5  # str() then raises TypeError


class Context:
    """Per-build state: the list a mutator changes."""

    def __init__(self):
        self.target = None


def misbehave(how, value, ctx, want):
    """Runs one hook's behaviour; `value` is what a well-behaved hook returns."""
    kind = how[0]
    if kind == "value":
        return value
    if kind == "raise":
        raise EXCEPTIONS[how[1]](how[2])
    if kind == "wrong":
        return {"int": 1, "str": "x", "floatsub": FloatSub(2.0), "intsub": IntSub(3),
                "none": None, "bool": True}[how[1]]
    if kind == "fault":
        raise FAULT(how[1])
    if kind == "unprintable":
        raise (Unprintable if how[1] else NonStr)("x")
    if kind == "reenter":
        # A call into the module in the middle of converting another call.
        inner = q.add_n([1.5, 2.0], [0.25])
        return want(inner[0])
    if kind == "mutate":
        target = ctx.target
        if target is not None and not getattr(ctx, "mutated", False):
            ctx.mutated = True
            action = how[1]
            if action == 0:
                target.append(7.0)
            elif action == 1 and target:
                target.pop()
            elif action == 2:
                target.clear()
            elif action == 3:
                target.insert(0, -1.0)
            elif action == 4:
                target.extend([1.0] * 3)
            elif target:
                del target[0]
        return value
    if kind == "typeerror-with-cause":
        raise TypeError("with a cause") from ValueError("the cause")
    raise AssertionError(how)


class HNum:
    """A number with __float__ and __index__ that may misbehave."""

    def __init__(self, on_float, on_index, value, ctx):
        self.on_float, self.on_index, self.value, self.ctx = on_float, on_index, value, ctx

    def __float__(self):
        return misbehave(self.on_float, self.value, self.ctx, float)

    def __index__(self):
        # Small, so that a count made from it stays cheap for the model.
        v = int(abs(self.value)) % 50 if abs(self.value) < 1e18 else 3
        return misbehave(self.on_index, v, self.ctx, int)


class HIdx:
    """A number with only __index__ (PyFloat_AsDouble falls back to it)."""

    def __init__(self, on_index, value, ctx):
        self.on_index, self.value, self.ctx = on_index, value, ctx

    def __index__(self):
        return misbehave(self.on_index, self.value, self.ctx, int)


class HSeq:
    """A sequence whose length and iteration may misbehave."""

    def __init__(self, on_len, on_iter, k, items, ctx):
        self.on_len, self.on_iter, self.k, self.items, self.ctx = on_len, on_iter, k, items, ctx

    def __len__(self):
        how = self.on_len
        if how == "true":
            return len(self.items)
        if how == "big":
            return 2**62
        if how == "huge":
            return 2**63
        if how == "neg":
            return -1
        if how == "str":
            return "3"
        if how == "fault":
            raise FAULT("from __len__")
        raise ValueError("no length")

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        how = self.on_iter
        if how == "ok":
            return iter(self.items)
        if how == "raise":
            raise RuntimeError("no iterator")
        if how == "nonit":
            return 5
        return self._gen(how)

    def _gen(self, how):
        for i, item in enumerate(self.items):
            if i == self.k:
                if how == "stop-early":
                    return
                if how == "raise-after":
                    raise KeyError("mid-iteration")
                if how == "mutate":
                    self.items.append(1.0)
            yield item


class HList(list):
    """A list subclass: iterated through its own __iter__, never by index."""

    def __init__(self, items, on_len, on_iter):
        super().__init__(items)
        self.on_len, self.on_iter = on_len, on_iter

    def __len__(self):
        if self.on_len == "big":
            return 2**62
        if self.on_len == "raise":
            raise ValueError("no length")
        return super().__len__()

    def __iter__(self):
        if self.on_iter == "raise":
            raise RuntimeError("no iterator")
        if self.on_iter == "reversed":
            return reversed(list(super().__iter__()))
        return super().__iter__()


class HTuple(tuple):
    """A tuple subclass that lies about itself; the pair reads it as a tuple."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        return 0.0


def build(recipe, ctx):
    kind = recipe[0]
    if kind == "float":
        return recipe[1]
    if kind in ("int", "bool"):
        return recipe[1] if kind == "int" else bool(recipe[1])
    if kind == "str":
        return recipe[1]
    if kind == "hstr":
        return HStr(recipe[1])
    if kind == "none":
        return None
    if kind == "floatsub":
        return FloatSub(recipe[1])
    if kind == "intsub":
        return IntSub(recipe[1])
    if kind == "hnum":
        return HNum(recipe[1], recipe[2], recipe[3], ctx)
    if kind == "hidx":
        return HIdx(recipe[1], recipe[2], ctx)
    if kind == "list":
        return [build(r, ctx) for r in recipe[1]]
    if kind == "tuple":
        return tuple(build(r, ctx) for r in recipe[1])
    if kind == "htuple":
        return HTuple(build(r, ctx) for r in recipe[1])
    if kind == "array":
        return array.array("d", recipe[1])
    if kind == "bytes":
        return recipe[1]
    if kind == "hseq":
        return HSeq(recipe[1], recipe[2], recipe[3], [build(r, ctx) for r in recipe[4]], ctx)
    if kind == "hlist":
        return HList([build(r, ctx) for r in recipe[3]], recipe[1], recipe[2])
    if kind == "mutlist":
        # The list's own items may change it while it is being converted.
        mctx = Context()
        items = [build(r, mctx) for r in recipe[1]]
        items.append(HNum(("mutate", recipe[2]), ("value",), 1.0, mctx))
        mctx.target = items
        return items
    if kind == "deep":
        v = [1.0]
        for _ in range(recipe[1]):
            v = [v]
        return v
    if kind == "range":
        return range(recipe[1], recipe[2])
    if kind == "dict":
        return {i: build(r, ctx) for i, r in enumerate(recipe[1])}
    if kind == "set":
        return set(recipe[1])
    raise AssertionError(recipe)


def build_call(call):
    name, positional, keywords = call
    ctx = Context()
    args = tuple(build(r, ctx) for r in positional)
    kwargs = {}
    for key, r in keywords:
        kwargs[KStr("kstr") if key == "kstr" else key] = build(r, ctx)
    return name, args, kwargs


# ---------------------------------------------------------------------------
# The oracle.

def one_input(data):
    check_call(draw_call(Source(data)))


def check_call(call):
    """The oracle on one recipe of a call (as draw_call makes them)."""
    with Quiet():
        name, args, kwargs = build_call(call)
        got = model.module_call(q, name, args, kwargs)
        name, args, kwargs = build_call(call)
        want = model.model_call(name, args, kwargs)
    if got != want:
        raise AssertionError(f"module and model differ\n call: {call!r}\n module: {got!r}\n"
                             f" model:  {want!r}")


def main(argv):
    global ONLY
    if "--function" in argv:
        i = argv.index("--function")
        ONLY = argv[i + 1]
        if ONLY not in KINDS:
            sys.exit(f"fuzz_convert: no function {ONLY!r}; one of {', '.join(NAMES)}")
        del argv[i : i + 2]
    if "--random" in argv:
        i = argv.index("--random")
        runs = int(argv[i + 1])
        seed = int(argv[argv.index("--seed") + 1]) if "--seed" in argv else 0
        rng = random.Random(seed)
        for _ in range(runs):
            one_input(bytes(rng.getrandbits(8) for _ in range(rng.choice([8, 32, 128, 512]))))
        only = "" if ONLY is None else f" of {ONLY}"
        print(f"fuzz_convert: {runs} random inputs{only} (seed {seed}), no difference")
        return
    if atheris is None:
        sys.exit("fuzz_convert: atheris is not installed; use --random N")
    atheris.instrument_func(one_input)
    atheris.instrument_func(check_call)
    atheris.Setup(argv, one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main(sys.argv)
