"""qor_numpy's geometric algebras over compact multivector arrays.

An `Algebra` names the blades of a Clifford algebra and makes generalized
ufuncs over `BladeSet`s: a compact multivector array is a float64 array whose
last axis holds the coefficients of one blade set, in that set's order. Every
product is the dense `geometric_product` on the zero-extended operands, bit for
bit; its ufunc is made once per algebra, blade sets and operation, and kept.
"""

import functools
import itertools
import operator

import numpy as np

__all__ = ["Algebra", "BladeSet", "PGA", "CGA"]

# The module qor_numpy, whose factories make the gufuncs; set by _install.
_core = None

_MAX_GENERATORS = 59
# The dense layout's ufuncs hold 2**n coefficients per multivector; past this
# many generators not even one fits in memory.
_MAX_DENSE_GENERATORS = 30

# The operation codes of the native plans.
_PRODUCTS = {
    "geometric": 0,
    "outer": 1,
    "left_contraction": 2,
    "right_contraction": 3,
    "scalar": 4,
}
_RULES = {
    "geometric": lambda j, k: True,
    "outer": lambda j, k: j & k == 0,
    "left_contraction": lambda j, k: j & ~k == 0,
    "right_contraction": lambda j, k: k & ~j == 0,
    "scalar": lambda j, k: j == k,
}


def _grade(bits):
    return bits.bit_count()


def _reverse_flips(bits):
    return _grade(bits) % 4 in (2, 3)


def _involution_flips(bits):
    return _grade(bits) % 2 == 1


def _conjugate_flips(bits):
    return _reverse_flips(bits) != _involution_flips(bits)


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
        self.bits = tuple(algebra._check_bits(b) for b in bits)
        self._positions = {b: i for i, b in enumerate(self.bits)}
        if len(self._positions) != len(self.bits):
            raise ValueError("BladeSet: a blade is listed twice")

    @property
    def names(self):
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
        try:
            bits, _ = self.algebra._resolve(blade)
        except ValueError:
            return False
        return bits in self._positions

    def position(self, blade):
        """The position of a blade (name or bitmask) on the last axis."""
        bits, _ = self.algebra._resolve(blade)
        try:
            return self._positions[bits]
        except KeyError:
            raise ValueError(f"{self.algebra.name(bits)} is not in {self!r}") from None

    def zeros(self, shape=()):
        """A zero array of this layout: shape + (len(self),)."""
        shape = (shape,) if isinstance(shape, int) else tuple(shape)
        return np.zeros(shape + (len(self),))

    def array(self, coefficients):
        """One multivector from {blade: value}; a reordered name's sign is applied."""
        out = self.zeros()
        for blade, value in coefficients.items():
            bits, sign = self.algebra._resolve(blade)
            out[self.position(bits)] += sign * float(value)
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


class Algebra:
    """The Clifford algebra whose generators square to `signature`'s entries
    (int8 integers; 0 makes a null generator), up to 59 generators.

    Generators are named from `first` on (e1, e2, ... by default; PGA's e0 with
    first=0); a blade's name lists its generators ascending: e12, e123. Once an
    index reaches 10 the indices are joined by underscores: e1_10, e2_3.
    """

    def __init__(self, signature, *, first=1):
        signature = tuple(operator.index(s) for s in signature)
        if len(signature) > _MAX_GENERATORS:
            raise ValueError(
                f"Algebra: {len(signature)} generators are more than the {_MAX_GENERATORS} supported"
            )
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
            grades = sorted({operator.index(g) for g in ([grades] if isinstance(grades, int) else grades)})
            if any(not 0 <= g <= self.n for g in grades):
                raise ValueError(f"blades: {self!r} has grades 0..{self.n}, not {grades}")
            bits = []
            for g in grades:
                for combo in itertools.combinations(range(self.n), g):
                    bits.append(sum(1 << m for m in combo))
            return BladeSet(self, bits)
        if isinstance(blades, (str, int)):
            blades = [blades]
        bits = []
        for blade in blades:
            b, sign = self._resolve(blade)
            if sign < 0:
                raise ValueError(
                    f"blades: {blade!r} is {self.name(b)} reordered; list blades in their own name"
                )
            bits.append(b)
        if len(set(bits)) != len(bits):
            raise ValueError("blades: a blade is listed twice")
        return BladeSet(self, bits)

    def even(self):
        return self.blades(grades=range(0, self.n + 1, 2))

    def odd(self):
        return self.blades(grades=range(1, self.n + 1, 2))

    def all(self):
        """Every blade, by grade (not the dense layout's bitmask order: see dense)."""
        return self.blades(grades=range(self.n + 1))

    def dense(self):
        """Every blade in bitmask order: the layout of geometric_product."""
        self._check_dense()
        return BladeSet(self, range(self.dimension))

    def scalar(self):
        return BladeSet(self, [0])

    def vectors(self):
        return self.blades(grades=1)

    def _check_dense(self):
        if self.n > _MAX_DENSE_GENERATORS:
            raise ValueError(
                f"{self!r}: a dense multivector of 2**{self.n} coefficients does not fit in memory"
            )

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
        keep = _RULES[self._operation(operation)]
        return BladeSet(self, _canonical({j ^ k for j in a.bits for k in b.bits if keep(j, k)}))

    @staticmethod
    def _operation(operation):
        if operation not in _RULES:
            raise ValueError(f"unknown product {operation!r}; one of {sorted(_RULES)}")
        return operation

    def _product(self, operation, a, b, into):
        a = self._own(a, operation)
        b = self._own(b, operation)
        out = self.closure(operation, a, b) if into is None else self._own(into, operation)
        _nonempty(out, operation)
        return _product_ufunc(self._int8, operation, a.bits, b.bits, out.bits)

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
        if into is None:
            middle = self.closure("geometric", m, x)
            into = self.closure("geometric", middle, m)
        out = self._own(into, "sandwich")
        _nonempty(out, "sandwich")
        return _sandwich_ufunc(self._int8, m.bits, x.bits, out.bits)

    def _selection(self, a, out, flips, what):
        a = self._own(a, what)
        out = self._own(out, what)
        _nonempty(out, what)
        return _selection_ufunc(a.bits, out.bits, tuple(flips(b) for b in out.bits))

    def reverse(self, a):
        """~a: grades 2 and 3 (mod 4) negated."""
        return self._selection(a, a, _reverse_flips, "reverse")

    def involute(self, a):
        """The grade involution: odd grades negated."""
        return self._selection(a, a, _involution_flips, "involute")

    def conjugate(self, a):
        """The Clifford conjugate: grades 1 and 2 (mod 4) negated."""
        return self._selection(a, a, _conjugate_flips, "conjugate")

    def grade_projection(self, a, grades):
        """The gufunc (a)->(p) onto the blades of a of the given grades."""
        a = self._own(a, "grade_projection")
        grades = {operator.index(g) for g in ([grades] if isinstance(grades, int) else grades)}
        into = BladeSet(self, [b for b in a.bits if _grade(b) in grades])
        return self._selection(a, into, lambda b: False, "grade_projection")

    def convert(self, a, into):
        """The gufunc (a)->(into): embedding (missing blades +0.0) and projection."""
        return self._selection(a, into, lambda b: False, "convert")

    def to_dense(self, a):
        """The gufunc (a)->(2**n) into the layout of geometric_product."""
        return self.convert(a, self.dense())

    def from_dense(self, into):
        """The gufunc (2**n)->(into) from the layout of geometric_product."""
        return self.convert(self.dense(), into)


def _nonempty(out, what):
    # A gufunc's core dimensions cannot be 0: a product that reaches no blade
    # has no layout of its own (name a set to receive its zeros).
    if len(out) == 0:
        raise ValueError(f"{what}: the result reaches no blade; name a nonempty output set with into=")


def _made_once(make):
    """functools.cache that returns one object per key even when threads ask
    at once: without the interpreter lock two may both make it, and the first
    one stored is the one every caller gets (dict.setdefault is atomic)."""
    made = {}

    @functools.wraps(make)
    def once(*key):
        try:
            return made[key]
        except KeyError:
            return made.setdefault(key, make(*key))

    once.cache_clear = made.clear
    return once


# The ufuncs, made once per plan. Keys are bytes and tuples of ints, so an
# Algebra of the same signature finds the same ufunc.
@_made_once
def _product_ufunc(signature, operation, a, b, out):
    return _core._compact_product(
        _PRODUCTS[operation], signature, a, b, out, f"{operation}_product",
        f"The compact {operation} product ({len(a)}),({len(b)})->({len(out)}).",
    )


@_made_once
def _sandwich_ufunc(signature, m, x, out):
    return _core._compact_sandwich(
        signature, m, x, out, "sandwich",
        f"The compact sandwich (m x) ~m ({len(m)}),({len(x)})->({len(out)}).",
    )


# The native models of points in a sandwich, (m),(3)->(3).
_MODELS = {"projective_points": 0, "conformal_points": 1}


@_made_once
def _model_ufunc(model, signature, m, x, out):
    return _core._compact_model(
        _MODELS[model], signature, m, x, out, "apply",
        f"The sandwich (m x) ~m of (..., 3) points x embedded as {model} ({len(m)}),(3)->(3).",
    )


@_made_once
def _selection_ufunc(a, out, flips):
    return _core._compact_selection(
        a, out, bytes(flips), "select",
        f"The signed selection ({len(a)})->({len(out)}).",
    )


# ---------------------------------------------------------------------------
# The two models in daily use.


def _as_points(xyz, what):
    xyz = np.asarray(xyz, dtype=np.float64)
    if xyz.ndim == 0 or xyz.shape[-1] != 3:
        raise ValueError(f"{what}: expected an array of shape (..., 3), got {xyz.shape}")
    return xyz


class PGA(Algebra):
    """Projective geometric algebra Cl(3,0,1): e0 squares to 0, e1, e2, e3 to 1.

    A point (x, y, z) is the trivector e123 + x e032 + y e013 + z e021, that is
    e123 - x e023 + y e013 - z e012 on this algebra's blades; a direction the
    same without e123. A motor is an even multivector; M X ~M moves X.
    """

    def __init__(self):
        super().__init__((0, 1, 1, 1), first=0)
        self.point_set = self.blades(["e123", "e023", "e013", "e012"])
        self.motor_set = self.even()
        self._apply = self.sandwich(self.motor_set, self.point_set, into=self.point_set)
        self._compose = self.geometric(self.motor_set, self.motor_set, into=self.motor_set)
        # points, the sandwich and to_points in one native pass, with their bits.
        self._apply_points = _model_ufunc(
            "projective_points", self._int8, self.motor_set.bits, self.point_set.bits, self.point_set.bits
        )

    def __repr__(self):
        return "PGA()"

    def points(self, xyz):
        """(..., 3) points as (..., 4) trivectors of point_set."""
        xyz = _as_points(xyz, "points")
        out = np.empty(xyz.shape[:-1] + (4,))
        out[..., 0] = 1.0
        # 0 - x rather than -x: a zero coordinate stays +0.0.
        np.subtract(0.0, xyz[..., 0], out=out[..., 1])
        out[..., 2] = xyz[..., 1]
        np.subtract(0.0, xyz[..., 2], out=out[..., 3])
        return out

    def directions(self, xyz):
        """(..., 3) directions as (..., 4) ideal points (e123 coefficient 0)."""
        out = self.points(xyz)
        out[..., 0] = 0.0
        return out

    def to_points(self, p):
        """(..., 4) trivectors back to (..., 3): each coordinate divided by the
        e123 weight w: x = (0 - p[e023]) / w, y = p[e013] / w, z = (0 - p[e012]) / w."""
        p = np.asarray(p, dtype=np.float64)
        w = p[..., 0]
        out = np.empty(p.shape[:-1] + (3,))
        np.divide(np.subtract(0.0, p[..., 1]), w, out=out[..., 0])
        np.divide(p[..., 2], w, out=out[..., 1])
        np.divide(np.subtract(0.0, p[..., 3]), w, out=out[..., 2])
        return out

    def to_directions(self, p):
        """(..., 4) ideal points back to (..., 3) directions (no division)."""
        p = np.asarray(p, dtype=np.float64)
        return np.stack([np.subtract(0.0, p[..., 1]), p[..., 2], np.subtract(0.0, p[..., 3])], axis=-1)

    def rotor(self, quaternion=None, *, axis=None, angle=None):
        """A rotation as a motor: from a unit quaternion (w, x, y, z), or from an
        axis (normalised here) and an angle in radians (right-handed). The
        rotor is w - x e23 - y e31 - z e12 = w - x e23 + y e13 - z e12."""
        if quaternion is None:
            if axis is None or angle is None:
                raise ValueError("rotor: give a quaternion, or an axis and an angle")
            axis = _as_points(axis, "rotor")
            angle = np.asarray(angle, dtype=np.float64)
            # |axis| from the squares in x, y, z order; sin(angle / 2) / |axis| scales it.
            length = np.sqrt(axis[..., 0] * axis[..., 0] + axis[..., 1] * axis[..., 1] + axis[..., 2] * axis[..., 2])
            half = angle / 2.0
            s = np.sin(half) / length
            w = np.broadcast_to(np.cos(half), s.shape)
            quaternion = np.stack([w, axis[..., 0] * s, axis[..., 1] * s, axis[..., 2] * s], axis=-1)
        q = np.asarray(quaternion, dtype=np.float64)
        if q.ndim == 0 or q.shape[-1] != 4:
            raise ValueError(f"rotor: expected a quaternion of shape (..., 4), got {q.shape}")
        out = np.zeros(q.shape[:-1] + (len(self.motor_set),))
        pos = self.motor_set.position
        out[..., pos("1")] = q[..., 0]
        np.subtract(0.0, q[..., 1], out=out[..., pos("e23")])
        out[..., pos("e13")] = q[..., 2]
        np.subtract(0.0, q[..., 3], out=out[..., pos("e12")])
        return out

    def translator(self, t):
        """A translation by t as a motor: 1 - (tx e01 + ty e02 + tz e03) / 2, each
        coefficient 0 - t / 2."""
        t = _as_points(t, "translator")
        out = np.zeros(t.shape[:-1] + (len(self.motor_set),))
        pos = self.motor_set.position
        out[..., pos("1")] = 1.0
        np.subtract(0.0, t[..., 0] / 2.0, out=out[..., pos("e01")])
        np.subtract(0.0, t[..., 1] / 2.0, out=out[..., pos("e02")])
        np.subtract(0.0, t[..., 2] / 2.0, out=out[..., pos("e03")])
        return out

    def motor(self, rotation=None, translation=None, *, axis=None, angle=None):
        """The motor T R: the rotation (a unit quaternion, or axis= and angle=)
        first, then the translation; either may be left out."""
        parts = []
        if translation is not None:
            parts.append(self.translator(translation))
        if rotation is not None or axis is not None:
            parts.append(self.rotor(rotation, axis=axis, angle=angle))
        if not parts:
            return self.motor_set.array({"1": 1.0})
        if len(parts) == 1:
            return parts[0]
        return self._compose(parts[0], parts[1])

    def compose(self, m1, m2, out=None):
        """The motor m1 m2 (m2 applied first)."""
        return self._compose(m1, m2, out=out)

    def apply(self, motor, xyz):
        """Moves (..., 3) points by a motor (or a broadcast batch of motors): the
        sandwich M P ~M of each embedded point, then back to (..., 3): the bits of
        to_points(sandwich(motor, points(xyz))), in one pass over the points."""
        return self._apply_points(motor, _as_points(xyz, "apply"))


class CGA(Algebra):
    """Conformal geometric algebra Cl(4,1): e1, e2, e3, e4 square to 1, e5 to -1.

    With e_o = (e5 - e4) / 2 and e_inf = e4 + e5, up(x) = x + (x·x / 2) e_inf + e_o,
    whose e4 coefficient is (x·x - 1) / 2 and e5 coefficient (x·x + 1) / 2;
    down(X) divides X's e1..e3 coefficients by -X·e_inf = X[e5] - X[e4].
    """

    def __init__(self):
        super().__init__((1, 1, 1, 1, -1))
        self.vector_set = self.vectors()
        self._reflect = self.sandwich(self.vector_set, self.vector_set, into=self.vector_set)
        # up, the sandwich and down in one native pass, with their bits.
        self._reflect_points = _model_ufunc(
            "conformal_points", self._int8, self.vector_set.bits, self.vector_set.bits, self.vector_set.bits
        )

    def __repr__(self):
        return "CGA()"

    def up(self, xyz):
        """(..., 3) points as (..., 5) null vectors of vector_set (e1..e5)."""
        xyz = _as_points(xyz, "up")
        x, y, z = xyz[..., 0], xyz[..., 1], xyz[..., 2]
        half = (x * x + y * y + z * z) / 2.0
        out = np.empty(xyz.shape[:-1] + (5,))
        out[..., 0:3] = xyz
        out[..., 3] = half - 0.5
        out[..., 4] = half + 0.5
        return out

    def down(self, v):
        """(..., 5) vectors back to (..., 3): e1..e3 divided by X[e5] - X[e4]."""
        v = np.asarray(v, dtype=np.float64)
        w = v[..., 4] - v[..., 3]
        return v[..., 0:3] / w[..., None]

    def sphere(self, center, radius):
        """The dual sphere up(center) - (radius² / 2) e_inf, a vector."""
        s = self.up(center)
        r = np.asarray(radius, dtype=np.float64)
        h = r * r / 2.0
        s[..., 3] = s[..., 3] - h
        s[..., 4] = s[..., 4] - h
        return s

    def reflect(self, sphere, xyz):
        """Inverts (..., 3) points in a sphere: down(S up(x) S), in one pass over
        the points."""
        return self._reflect_points(sphere, _as_points(xyz, "reflect"))


def _install(module):
    """Called once by qor_numpy's initialisation: the classes become its own."""
    global _core
    _core = module
    for name in __all__:
        cls = globals()[name]
        cls.__module__ = module.__name__
        setattr(module, name, cls)
        module.__all__.append(name)
