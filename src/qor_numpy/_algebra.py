"""qor_numpy's geometric algebras over compact multivector arrays.

An `Algebra` names the blades of a Clifford algebra and makes generalized
ufuncs over `BladeSet`s: a compact multivector array is a float64 array whose
last axis holds the coefficients of one blade set, in that set's order. Every
product keeps some of its operands' terms by a rule on their blades: the
geometric product is the dense `geometric_product` on the zero-extended
operands, bit for bit, and the others its terms or (the regressive product)
terms of its own, in the same order. Each ufunc is made once per algebra,
blade sets and operation, and kept.
"""

import collections.abc
import functools
import itertools
import math
import operator

import numpy as np

from qor_numpy import _core, _dask, _inputs
from qor_numpy._versors import VersorMethods

__all__ = ["Algebra", "BladeSet"]

# The rules of the native products, as the extension states them: the
# generator limit, the operations by code, each sign flip's negated grades
# (modulo 4), the models' algebras.
_RULES = _core._compact_rules()
_MAX_GENERATORS = _RULES["max_generators"]

# The operation codes of the native plans.
_PRODUCTS = {name: code for code, name in enumerate(_RULES["operations"])}
# The complements' codes: dual, undual, polarity.
_COMPLEMENTS = {name: code for code, name in enumerate(_RULES["complements"])}


def _grade(bits):
    return bits.bit_count()


def _flips(kind):
    """Whether a blade's sign flips under `kind` ("reverse", "involute" or
    "conjugate"), by its grade."""
    negated = _RULES["flips"][kind]
    return lambda bits: negated[_grade(bits) % len(negated)]


def _canonical(blades):
    """Grade, then the generators' indices in lexicographic order."""
    return sorted(blades, key=lambda b: (_grade(b), [m for m in range(b.bit_length()) if b >> m & 1]))


class BladeSet:
    """An ordered list of distinct blades of one algebra: the layout of the
    last axis of a compact multivector array."""

    __slots__ = ("algebra", "bits", "_positions", "__weakref__")

    def __init__(self, algebra, bits):
        if not isinstance(algebra, Algebra):
            raise ValueError(f"BladeSet: expected an Algebra, got {type(algebra).__name__}")
        self.algebra = algebra
        bits = _inputs.at_most(bits, _inputs.MAX_BLADES)
        _inputs.check_blades(len(bits), "BladeSet")
        self.bits = tuple(algebra._check_bits(b) for b in bits)
        self._positions = {b: i for i, b in enumerate(self.bits)}
        if len(self._positions) != len(self.bits):
            raise ValueError("BladeSet: a blade is listed twice")

    @property
    def names(self):
        """The blades' names, in the set's order."""
        return tuple(self.algebra.name(b) for b in self.bits)

    @property
    def grades(self):
        """The grades present, ascending."""
        return tuple(sorted({_grade(b) for b in self.bits}))

    def __len__(self):
        return len(self.bits)

    def __iter__(self):
        return iter(self.names)

    def __contains__(self, blade):
        # True exactly where position() answers; anything else is not here.
        try:
            bits = self.algebra._layout_bits(blade, "position")
        except (TypeError, ValueError):
            return False
        return bits in self._positions

    def position(self, blade):
        """The position of a blade (name or bitmask) on the last axis; a
        reordered name of sign -1 (e21) is refused, as in a layout."""
        bits = self.algebra._layout_bits(blade, "position")
        try:
            return self._positions[bits]
        except KeyError:
            raise ValueError(f"{self.algebra.name(bits)} is not in {self!r}") from None

    def zeros(self, shape=()):
        """A zero array of this layout: shape + (len(self),)."""
        return np.zeros(_inputs.indices(shape) + (len(self),))

    def array(self, coefficients):
        """One multivector from {blade: value}; a reordered name's sign is
        applied as a negation (the sign bit flipped, of a zero or NaN too); a
        blade named again adds to its coefficient."""
        out = self.zeros()
        given = set()
        for blade, value in coefficients.items():
            bits, sign = self.algebra._resolve(blade)
            at = self.position(bits)
            v = _inputs.as_real_array(value, "array").reshape(1).copy()
            if sign < 0:
                v.view(np.uint64)[0] ^= np.uint64(1 << 63)
            out[at] = out[at] + v[0] if at in given else v[0]
            given.add(at)
        return out

    def __eq__(self, other):
        return (
            isinstance(other, BladeSet)
            and other.algebra == self.algebra
            and other.bits == self.bits
        )

    def __hash__(self):
        return hash((self.algebra, self.bits))

    def __repr__(self):
        shown = ", ".join(self.names[:8]) + (", ..." if len(self) > 8 else "")
        return f"BladeSet({self.algebra!r}, [{shown}])"


class Algebra(VersorMethods):
    """The Clifford algebra whose generators square to `signature`'s entries
    (int8 integers; 0 makes a null generator), up to 59 generators.

    Generators are named from `first` on (e1, e2, ... by default; PGA's e0 with
    first=0); a blade's name lists its generators ascending: e12, e123. Once an
    index reaches 10 the indices are joined by underscores: e1_10, e2_3.
    """

    def __init__(self, signature, *, first=1):
        # A sized signature's length is known without reading it; an iterator
        # is read at most one entry past the limit.
        count = len(signature) if isinstance(signature, collections.abc.Sized) else None
        signature = _inputs.signature_entries(signature, _MAX_GENERATORS)
        if len(signature) > _MAX_GENERATORS:
            if count is not None:
                raise ValueError(f"Algebra: {count} generators are more than the {_MAX_GENERATORS} supported")
            raise ValueError(f"Algebra: more generators than the {_MAX_GENERATORS} supported")
        for m, s in enumerate(signature):
            if not -128 <= s <= 127:
                raise ValueError(f"Algebra: signature entry {m} is {s}, outside the int8 range -128..127")
        first = operator.index(first)
        if first < 0:
            raise ValueError("Algebra: the first generator's index must be at least 0")
        self.signature = signature
        self.first = first
        self._separated = first + len(signature) - 1 >= 10
        self._int8 = np.array(signature, dtype=np.int8).tobytes()

    @property
    def n(self):
        """The number of generators."""
        return len(self.signature)

    @property
    def dimension(self):
        """2**n, the number of blades."""
        return 1 << self.n

    def __eq__(self, other):
        return (
            isinstance(other, Algebra)
            and other.signature == self.signature
            and other.first == self.first
        )

    def __hash__(self):
        return hash((self.signature, self.first))

    def __repr__(self):
        extra = "" if self.first == 1 else f", first={self.first}"
        return f"Algebra({list(self.signature)}{extra})"

    # --- names, bitmasks, grades -------------------------------------------

    def name(self, bits):
        """The name of the blade with this bitmask ("1" for the scalar)."""
        bits = self._check_bits(bits)
        if bits == 0:
            return "1"
        indices = [str(self.first + m) for m in range(self.n) if bits >> m & 1]
        return "e" + ("_" if self._separated else "").join(indices)

    def blade(self, name):
        """(bitmask, sign) of a blade's name: a reordered name such as e21 is
        its blade (e12) times the sign of the reordering, -1.0 here."""
        return self._resolve(name)

    def bits(self, name):
        """The bitmask of a name (reordered names included, sign dropped)."""
        return self._resolve(name)[0]

    def grade(self, blade):
        """The grade of a blade, by name or bitmask."""
        return _grade(self._resolve(blade)[0])

    def _check_bits(self, bits):
        bits = operator.index(bits)
        if bits < 0 or bits >> self.n:
            raise ValueError(f"{bits} is no blade bitmask of {self!r}")
        return bits

    def _layout_bits(self, blade, what):
        # A layout holds blades, not signed ones: a name of sign -1 is refused.
        b, sign = self._resolve(blade)
        if sign < 0:
            raise ValueError(f"{what}: {blade!r} is {self.name(b)} reordered; list blades in their own name")
        return b

    def _resolve(self, blade):
        if not isinstance(blade, str):
            return self._check_bits(blade), 1.0
        return self._parse(blade)

    def _parse(self, name):
        if name in ("1", ""):
            return 0, 1.0
        text = name[1:] if name.startswith("e") else None
        if not text:
            raise ValueError(f"unknown blade {name!r} in {self!r}")
        if "_" in text:
            parts = text.split("_")
        elif self._separated:
            parts = [text]
        else:
            parts = list(text)
        if not all(p.isdigit() and p.isascii() for p in parts):
            raise ValueError(f"unknown blade {name!r} in {self!r}")
        generators = [int(p) - self.first for p in parts]
        if any(not 0 <= g < self.n for g in generators):
            raise ValueError(f"unknown blade {name!r} in {self!r}: no such generator")
        if len(set(generators)) != len(generators):
            raise ValueError(f"unknown blade {name!r} in {self!r}: a generator repeats")
        # The sign of sorting the generators: the parity of its inversions.
        inversions = sum(1 for x, y in itertools.combinations(generators, 2) if x > y)
        bits = 0
        for g in generators:
            bits |= 1 << g
        return bits, (-1.0 if inversions % 2 else 1.0)

    # --- blade sets ------------------------------------------------------------

    def blades(self, blades=None, *, grades=None):
        """A blade set: the listed blades (names or bitmasks) in the given order,
        or every blade of the given grades (grade, then the generators'
        indices in order: e1, e2, e3, e12, e13, e23, ...). Reordered names
        are refused here: a layout holds blades, not signed ones."""
        if (blades is None) == (grades is None):
            raise ValueError("blades: give either a list of blades or grades=")
        if grades is not None:
            grades = sorted(set(_inputs.indices(grades)))
            if any(not 0 <= g <= self.n for g in grades):
                raise ValueError(f"blades: {self!r} has grades 0..{self.n}, not {grades}")
            _inputs.check_blades(sum(math.comb(self.n, g) for g in grades), "blades")
            bits = []
            for g in grades:
                for combo in itertools.combinations(range(self.n), g):
                    bits.append(sum(1 << m for m in combo))
            return BladeSet(self, bits)
        if isinstance(blades, str) or hasattr(type(blades), "__index__"):
            blades = [blades]
        blades = _inputs.at_most(blades, _inputs.MAX_BLADES)
        _inputs.check_blades(len(blades), "blades")
        bits = [self._layout_bits(blade, "blades") for blade in blades]
        if len(set(bits)) != len(bits):
            raise ValueError("blades: a blade is listed twice")
        return BladeSet(self, bits)

    def even(self):
        """The blades of even grade (rotors, motors), by grade."""
        return self.blades(grades=range(0, self.n + 1, 2))

    def odd(self):
        """The blades of odd grade, by grade."""
        return self.blades(grades=range(1, self.n + 1, 2))

    def all(self):
        """Every blade, by grade (not the dense layout's bitmask order: see dense)."""
        return self.blades(grades=range(self.n + 1))

    def dense(self):
        """Every blade in bitmask order: the layout of geometric_product."""
        self._check_dense()
        return BladeSet(self, range(self.dimension))

    def scalar(self):
        """The set of the scalar blade alone, "1"."""
        return BladeSet(self, [0])

    def vectors(self):
        """The blades of grade 1, one per generator, in order."""
        return self.blades(grades=1)

    def _check_dense(self):
        _inputs.check_blades(self.dimension, f"{self!r}: the dense layout")

    def _own(self, layout, what):
        if not isinstance(layout, BladeSet):
            raise ValueError(f"{what}: expected a BladeSet, got {type(layout).__name__}")
        if layout.algebra != self:
            raise ValueError(f"{what}: {layout!r} belongs to another algebra than {self!r}")
        return layout

    # --- ufuncs ----------------------------------------------------------------

    def closure(self, operation, a, b):
        """The blades a product's terms reach, as a blade set in canonical order."""
        a = self._own(a, operation)
        b = self._own(b, operation)
        _inputs.check_terms(len(a), len(b), operation)
        reached = _core._compact_closure(_PRODUCTS[self._operation(operation)], self.n, a.bits, b.bits)
        return BladeSet(self, _canonical(reached))

    @staticmethod
    def _operation(operation):
        if operation not in _PRODUCTS:
            raise ValueError(f"unknown product {operation!r}; one of {sorted(_PRODUCTS)}")
        return operation

    def _product(self, operation, a, b, into):
        a = self._own(a, operation)
        b = self._own(b, operation)
        _inputs.check_terms(len(a), len(b), operation)
        out = self.closure(operation, a, b) if into is None else self._own(into, operation)
        _nonempty(out, operation)
        name = _ufunc_name(operation, a, b, out)
        return _product_ufunc(self._int8, operation, a.bits, b.bits, out.bits, name)

    def geometric(self, a, b, into=None):
        """The gufunc (a),(b)->(out) of the geometric product of arrays of blade
        sets a and b, into `into` (a projection) or the exact closure."""
        return self._product("geometric", a, b, into)

    def outer(self, a, b, into=None):
        """The outer product: the terms of disjoint blades (J & K == 0)."""
        return self._product("outer", a, b, into)

    def left_contraction(self, a, b, into=None):
        """a ⌋ b: the terms whose left blade lies within the right (J ⊆ K)."""
        return self._product("left_contraction", a, b, into)

    def right_contraction(self, a, b, into=None):
        """a ⌊ b: the terms whose right blade lies within the left (K ⊆ J)."""
        return self._product("right_contraction", a, b, into)

    def scalar_product(self, a, b):
        """The scalar part of a b: the terms of equal blades, into a set of one."""
        return self._product("scalar", a, b, self.scalar())

    def sandwich(self, m, x, into=None):
        """The gufunc (m),(x)->(out) of (m x) ~m, m x kept in full on its exact
        closure; into defaults to the closure of that second product."""
        m = self._own(m, "sandwich")
        x = self._own(x, "sandwich")
        _inputs.check_terms(len(m), len(x), "sandwich")
        middle = None
        # m x has at most len(m) len(x) blades, and at most the algebra's:
        # made here only where that bound lets the second product pass the limit.
        if len(m) * min(len(m) * len(x), self.dimension) > _inputs.MAX_TERMS:
            middle = self.closure("geometric", m, x)
            _inputs.check_terms(len(middle), len(m), "sandwich")
        if into is None:
            if middle is None:
                middle = self.closure("geometric", m, x)
            into = self.closure("geometric", middle, m)
        out = self._own(into, "sandwich")
        _nonempty(out, "sandwich")
        return _sandwich_ufunc(self._int8, m.bits, x.bits, out.bits, _ufunc_name("sandwich", m, x, out))

    def _selection(self, a, out, flips, what, why=None):
        a = self._own(a, what)
        out = self._own(out, what)
        _nonempty(out, what, why)
        return _selection_ufunc(a.bits, out.bits, tuple(flips(b) for b in out.bits), _ufunc_name(what, a, None, out))

    def reverse(self, a):
        """~a: grades 2 and 3 (mod 4) negated."""
        return self._selection(a, a, _flips("reverse"), "reverse")

    def involute(self, a):
        """The grade involution: odd grades negated."""
        return self._selection(a, a, _flips("involute"), "involute")

    def conjugate(self, a):
        """The Clifford conjugate: grades 1 and 2 (mod 4) negated."""
        return self._selection(a, a, _flips("conjugate"), "conjugate")

    def grade_projection(self, a, grades):
        """The gufunc (a)->(p) onto the blades of a of the given grades."""
        a = self._own(a, "grade_projection")
        grades = set(_inputs.indices(grades))
        into = BladeSet(self, [b for b in a.bits if _grade(b) in grades])
        why = f"{a!r} holds no blade of grade {sorted(grades)}"
        return self._selection(a, into, lambda b: False, "grade_projection", why)

    def convert(self, a, into):
        """The gufunc (a)->(into): embedding (missing blades +0.0) and projection."""
        return self._selection(a, into, lambda b: False, "convert")

    def to_dense(self, a):
        """The gufunc (a)->(2**n) into the layout of geometric_product."""
        return self.convert(a, self.dense())

    def from_dense(self, into):
        """The gufunc (2**n)->(into) from the layout of geometric_product."""
        return self.convert(self.dense(), into)

    # --- more products, sums and complements ------------------------------------
    # Each is a term rule of the native plans (kernels/clifford/compact.hpp), its
    # gufunc made once per algebra and sets, as the products above.

    def inner(self, a, b, into=None):
        """The symmetric inner product ("fat dot"): the terms J K of a b with
        J within K or K within J, each once."""
        return self._product("inner", a, b, into)

    def commutator(self, a, b, into=None):
        """The terms of a b whose blades anticommute (J K == -K J): exactly
        (a b - b a) / 2, with no subtraction or halving made."""
        return self._product("commutator", a, b, into)

    def anticommutator(self, a, b, into=None):
        """The terms of a b whose blades commute (J K == K J): exactly
        (a b + b a) / 2, with no addition or halving made."""
        return self._product("anticommutator", a, b, into)

    def regressive(self, a, b, into=None):
        """a ∨ b = undual(dual(a) ∧ dual(b)): the terms J K with J | K every
        generator, onto J & K with a sign and no metric factor, so it holds
        in degenerate algebras (the join of PGA points)."""
        return self._product("regressive", a, b, into)

    def _sum(self, a, b, into, subtract):
        what = "subtract" if subtract else "add"
        a = self._own(a, what)
        b = self._own(b, what)
        if into is None:
            # a's blades in a's order, then those only b holds in b's order.
            into = BladeSet(self, a.bits + tuple(x for x in b.bits if x not in a._positions))
        out = self._own(into, what)
        _nonempty(out, what)
        return _sum_ufunc(subtract, a.bits, b.bits, out.bits, _ufunc_name(what, a, b, out))

    def add(self, a, b, into=None):
        """The gufunc (a),(b)->(out) of a + b, blade by blade, into the union
        of the sets (a's blades, then the blades only b holds) or `into`; a
        blade one set lacks is +0.0 there."""
        return self._sum(a, b, into, False)

    def subtract(self, a, b, into=None):
        """a - b, blade by blade, into the union of the sets or `into`."""
        return self._sum(a, b, into, True)

    def _complement(self, kind, a, into):
        a = self._own(a, kind)
        if into is None:
            into = BladeSet(self, _canonical(_core._compact_complement_closure(self.n, a.bits)))
        out = self._own(into, kind)
        _nonempty(out, kind)
        return _complement_ufunc(self._int8, kind, a.bits, out.bits, _ufunc_name(kind, a, None, out))

    def dual(self, a, into=None):
        """The right complement: each blade B to dual(B), with B ∧ dual(B) = I,
        I the product of the generators in order; no metric, so it holds in
        degenerate algebras."""
        return self._complement("dual", a, into)

    def undual(self, a, into=None):
        """The inverse of dual (the left complement: undual(B) ∧ B = I)."""
        return self._complement("undual", a, into)

    def polarity(self, a, into=None):
        """a I⁻¹, where every generator squares to +1 or -1 (I² = ±1); a
        ValueError in a degenerate algebra, whose I has no inverse."""
        return self._complement("polarity", a, into)


def _nonempty(out, what, why=None):
    # A gufunc's core dimensions cannot be 0: a product that reaches no blade
    # has no layout of its own (name a set to receive its zeros).
    if len(out) == 0:
        raise ValueError(f"{what}: {why or 'the result reaches no blade; name a nonempty output set with into='}")


# One object per key, shared with the Python layer's other modules.
_made_once = _inputs.made_once


def _set_label(layout):
    # A set's names, the first and last of a long one with its length.
    name = layout.algebra.name
    if len(layout) <= 8:
        return ",".join(name(b) for b in layout.bits)
    return f"{name(layout.bits[0])},...,{name(layout.bits[-1])}:{len(layout)}"


def _ufunc_name(operation, a, b, out):
    """A gufunc's __name__: its operation and blade sets, (a),(b)->(out)."""
    operands = ",".join(f"({_set_label(s)})" for s in (a, b) if s is not None)
    return f"{operation}{operands}->({_set_label(out)})"


# The ufuncs, made once per plan and name. Keys are bytes, tuples of ints and
# the name, so an Algebra of the same signature and first index finds the same
# ufunc (and a dask worker rebuilds it from the plan).
@_made_once
@_dask.compact
def _product_ufunc(signature, operation, a, b, out, name):
    return _core._compact_product(
        _PRODUCTS[operation], signature, a, b, out, name,
        f"The compact {operation} product ({len(a)}),({len(b)})->({len(out)}).",
    )


@_made_once
@_dask.compact
def _sandwich_ufunc(signature, m, x, out, name):
    return _core._compact_sandwich(
        signature, m, x, out, name,
        f"The compact sandwich (m x) ~m ({len(m)}),({len(x)})->({len(out)}).",
    )


@_made_once
@_dask.compact
def _sum_ufunc(subtract, a, b, out, name):
    return _core._compact_sum(
        subtract, a, b, out, name,
        f"The compact {'subtract' if subtract else 'add'} ({len(a)}),({len(b)})->({len(out)}).",
    )


@_made_once
@_dask.compact
def _complement_ufunc(signature, kind, a, out, name):
    return _core._compact_complement(
        _COMPLEMENTS[kind], signature, a, out, name,
        f"The compact {kind} ({len(a)})->({len(out)}).",
    )


@_made_once
@_dask.compact
def _selection_ufunc(a, out, flips, name):
    return _core._compact_selection(
        a, out, bytes(flips), name,
        f"The signed selection ({len(a)})->({len(out)}).",
    )
