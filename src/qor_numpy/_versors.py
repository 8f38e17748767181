"""Norms, inverses, square roots, exponentials and logarithms over blade sets.

Each operation is a fixed sequence of the module's exact compact products and
selections and of IEEE float64 operations (add, subtract, multiply, divide,
sqrt) and the C library's cos, sin, cosh, sinh, atan2 and atanh, the same per
element whatever the batch or thread count. Most run as one native pass per
element (the fused sequences of the extension, step for step); the rest (the
closed-formula inverse, the logarithm by two simple parts) as NumPy ufuncs
over the compact gufuncs, their transcendental steps native. A value that
cannot be normalised or inverted gives inf or NaN under np.errstate, as
np.reciprocal does. Every callable is made once per (algebra kind, blade set,
options).
"""

import numpy as np

from qor_numpy import _algebra as _a
from qor_numpy import _core, _dask, _inputs

# The callables, by (algebra class, signature, first generator, operation,
# blade bits, options).
_CACHE = {}

# The fused sequences' codes, in the extension's order (the kernel's Versor).
_SEQUENCES = {
    name: code
    for code, name in enumerate([
        "normalize", "normalize_study", "inverse", "inverse_study", "sqrt", "sqrt_study",
        "exp", "exp_split", "log", "log_motor", "log_factor", "interpolate", "distance",
    ])
}


@_inputs.made_once
@_dask.compact
def _fused_ufunc(signature, kind, sets, name):
    """The gufunc of one fused sequence over its blade sets (tuples of bits)."""
    return _core._compact_versor(
        _SEQUENCES[kind], signature, sets, name, f"The fused {kind} sequence, one pass per element.",
    )


def _fused(alg, kind, out, *sets):
    """The fused gufunc of `kind` over `sets` (the operand's first) into `out`."""
    bits = tuple(tuple(s.bits) for s in sets)
    return _fused_ufunc(alg._int8, kind, bits, _a._ufunc_name(kind, sets[0], None, out))


class Composite:
    """A gufunc-like callable (a),...->(out) over compact multivector arrays:
    it broadcasts its operands' leading axes, checks every last-axis length
    and any out= before computing, and writes out= only once all is done."""

    __slots__ = (
        "__name__", "__dict__", "inputs", "output", "signature", "nin", "nout", "_run", "_extra", "_native",
    )

    def __init__(self, name, doc, inputs, output, run, extra=0, native=None):
        self.__name__ = name
        self.__doc__ = doc
        self.inputs = tuple(inputs)
        self.output = output
        self._run = run
        self._extra = extra
        # A fused gufunc that computes the whole sequence: it broadcasts and
        # writes out= itself, once the checks here have passed.
        self._native = native
        core = ",".join(f"({len(s)})" for s in self.inputs) + ",()" * extra
        self.signature = f"{core}->({len(output)})"
        self.nin = len(self.inputs) + extra
        self.nout = 1

    def __repr__(self):
        return f"<{self.__name__} {self.signature}>"

    def __call__(self, *args, out=None):
        if len(args) != self.nin:
            raise TypeError(f"{self.__name__}: takes {self.nin} operands, got {len(args)}")
        if _dask.any_dask(args):
            return _dask.composite(self, args, out)
        arrays = []
        for k, (x, layout) in enumerate(zip(args, self.inputs)):
            x = _inputs.as_real_array(x, self.__name__)
            if x.ndim == 0 or x.shape[-1] != len(layout):
                raise ValueError(
                    f"{self.__name__}: operand {k} needs a last axis of {len(layout)}, got shape {x.shape}"
                )
            arrays.append(x)
        scalars = [_inputs.as_real_array(x, self.__name__) for x in args[len(self.inputs):]]
        try:
            shape = np.broadcast_shapes(*(x.shape[:-1] for x in arrays), *(s.shape for s in scalars))
        except ValueError as e:
            raise ValueError(f"{self.__name__}: operands do not broadcast: {e}") from None
        shape = shape + (len(self.output),)
        if out is not None:
            if isinstance(out, tuple):
                if len(out) != 1:
                    raise ValueError(f"{self.__name__}: out= takes one array")
                out = out[0]
            if not isinstance(out, np.ndarray) or out.dtype != np.float64 or out.shape != shape:
                raise ValueError(f"{self.__name__}: out= must be a float64 array of shape {shape}")
        if self._native is not None:
            return self._native(*arrays, *scalars, out=out)
        result = self._run(*arrays, *scalars)
        if out is None:
            # A result that already has the shape is a fresh array of the run's own.
            return result if result.shape == shape else np.array(np.broadcast_to(result, shape))
        np.copyto(out, result)
        return out


def _native(name, doc, inputs, output, ufunc):
    """A Composite of one fused gufunc."""
    return Composite(name, doc, inputs, output, ufunc, native=ufunc)


def _union(alg, *parts):
    bits = set()
    for part in parts:
        bits.update(part.bits if isinstance(part, _a.BladeSet) else part)
    return _a.BladeSet(alg, _a._canonical(bits))


def _of_grades(alg, layout, grades):
    return _a.BladeSet(alg, [b for b in layout.bits if _a._grade(b) in grades])


def _term_sign(j, k, signature):
    """The integer factor of the term J K of the geometric product: the
    reordering sign times the squares of the shared generators."""
    swaps = 0
    for q in range(len(signature)):
        if k >> q & 1:
            swaps += (j >> (q + 1)).bit_count()
    s = -1 if swaps % 2 else 1
    for m in range(len(signature)):
        if (j & k) >> m & 1:
            s *= signature[m]
    return s


def _always_scalar(alg, layout, allowed=()):
    """Whether a ~a reaches only the scalar (and the `allowed` blades) for
    every a of the layout: the polynomial of each other blade's coefficient
    vanishes identically."""
    reverse = _a._flips("reverse")
    sums = {}
    for j in layout.bits:
        for k in layout.bits:
            if j == k:
                continue
            s = _term_sign(j, k, alg.signature) * (-1 if reverse(k) else 1)
            if j ^ k in allowed:
                continue
            key = (j ^ k, min(j, k), max(j, k))
            sums[key] = sums.get(key, 0) + s
    return all(v == 0 for v in sums.values())


def _simple_log_factor(s, lam):
    """k with log(s + X) = k X where X X = λ: atan2(r, s) / r (r = √-λ) where
    λ < 0, atanh(r / s) / r (r = √λ) where λ > 0, 1 / s elsewhere; natively,
    by the C library's atan2 and atanh."""
    factor = _fused_ufunc(b"", "log_factor", (), "log_factor")
    return factor(np.asarray(s)[..., None], np.asarray(lam)[..., None])[..., 0]


class VersorMethods:
    """The Algebra methods of norms, inverses, roots, exp and log (mixed into
    Algebra); each returns a cached Composite. Each takes into= as the
    products do: its result projected onto that set, or zero-extended into it
    (+0.0 on blades the exact set lacks), the default being the exact set its
    terms reach."""

    def _cached(self, what, layout, options, make, into=None, args=None):
        # into= is checked before the callable is made, as the products check it.
        if into is not None:
            into = self._own(into, what)
            _a._nonempty(into, what)
        args = (layout,) if args is None else args
        key = (type(self), self.signature, self.first, what, layout.bits, options)
        made = _CACHE.get(key)
        if made is None:
            made = make()
            # A dask worker makes the same callable again from its recipe.
            made._recipe = (self, what, args)
            made = _CACHE.setdefault(key, made)
        if into is None or into.bits == made.output.bits:
            return made
        return self._cached_into(made, what, into, key + (into.bits,), args)

    def _cached_into(self, made, what, into, key, args):
        """made, its result projected onto (or zero-extended into) into: the
        same values on the blades both sets hold, +0.0 on the others."""
        got = _CACHE.get(key)
        if got is None:
            conv = self.convert(made.output, into)
            run = made._run
            got = Composite(made.__name__, made.__doc__, made.inputs, into, lambda *x: conv(run(*x)), made._extra)
            got._recipe = (self, what, args + (into,))
            got = _CACHE.setdefault(key, got)
        return got

    def _has_null(self):
        return 0 in self.signature

    def _study_blades(self, a):
        """The grade-4 blades of a ~a that the Study step removes, or None
        where a is normalised by its scalar part alone: in algebras with a null
        generator, those of even sets that contain a null generator."""
        if not self._has_null() or any(g % 2 for g in a.grades):
            return None
        null = sum(1 << m for m, s in enumerate(self.signature) if s == 0)
        g4 = [b for b in self.closure("geometric", a, a).bits if _a._grade(b) == 4 and b & null]
        return g4 or None

    # --- norms --------------------------------------------------------------

    def norm_squared(self, a, into=None):
        """The callable (a)->(1) of <a ~a>_0: the reverse, then the scalar product."""
        a = self._own(a, "norm_squared")

        def make():
            rev = self.reverse(a)
            sp = self.scalar_product(a, a)
            return Composite("norm_squared", "<a ~a>_0, into the scalar set.", [a], self.scalar(),
                             lambda x: sp(x, rev(x)))

        return self._cached("norm_squared", a, (), make, into)

    def norm(self, a, into=None):
        """The callable (a)->(1) of sqrt(abs(<a ~a>_0))."""
        a = self._own(a, "norm")

        def make():
            ns = self.norm_squared(a)
            return Composite("norm", "sqrt(|<a ~a>_0|), into the scalar set.", [a], self.scalar(),
                             lambda x: np.sqrt(np.abs(ns(x))))

        return self._cached("norm", a, (), make, into)

    def normalize(self, a, into=None):
        """The callable (a)->(out) that scales a to a ~a = 1. Where the algebra
        has a null generator and a is even (motors), the Study step: with
        S = a ~a kept on the scalar and the grade-4 blades holding a null
        generator (s0 + b, b² = 0), (a (1/√s0)) (1 + (0 - b) / (s0 + s0)); else
        a / sqrt(abs(<a ~a>_0))."""
        a = self._own(a, "normalize")
        _a._nonempty(a, "normalize")
        return self._cached("normalize", a, (), lambda: self._make_normalize(a), into)

    def _make_normalize(self, a):
        g4 = self._study_blades(a)
        if g4 is None:
            return _native("normalize", "a / sqrt(|<a ~a>_0|).", [a], a, _fused(self, "normalize", a, a))
        sset = _union(self, [0], g4)
        out = self.closure("geometric", a, sset)
        return _native("normalize", "The Study normalisation (a / √s0)(1 - b/(2 s0)).", [a], out,
                       _fused(self, "normalize_study", out, a, sset, out))

    # --- inverses -----------------------------------------------------------

    def inverse(self, a, into=None):
        """The callable (a)->(out) of a⁻¹: ~a / <a ~a>_0 where a ~a is a scalar
        for every a of the set (versors: vectors, rotors of up to three
        generators, ...); in 3D PGA's even sets, where a ~a = s0 + b e0123,
        (~a / s0)(1 + ((0 - b) / s0) e0123); else, in algebras of up to five generators, the closed
        formula N / <a N>_0 with N = ā (n ≤ 2), ā â ~a (n = 3), ā m₃₄(a ā)
        (n = 4), b m₁₄(a b) with b = ā â ~a (n = 5), where ā is the Clifford
        conjugate, â the involution and m_jk negates grades j and k."""
        a = self._own(a, "inverse")
        _a._nonempty(a, "inverse")
        return self._cached("inverse", a, (), lambda: self._make_inverse(a), into)

    def _make_inverse(self, a):
        if _always_scalar(self, a):
            return _native("inverse", "~a / <a ~a>_0.", [a], a, _fused(self, "inverse", a, a))
        pseudo = (1 << self.n) - 1
        if self.n == 4 and self._study_blades(a) == [pseudo] and _always_scalar(self, a, allowed={pseudo}):
            # 3D PGA's even sets: a ~a = s0 + b I with I = e0123 central and
            # null, so a⁻¹ = ~a (s0 + b I)⁻¹ = (~a / s0)(1 + ((0 - b) / s0) I).
            sset = _a.BladeSet(self, [0, pseudo])
            out = self.closure("geometric", a, sset)
            return _native("inverse", "(~a / s0)(1 + ((0 - b) / s0) I).", [a], out,
                           _fused(self, "inverse_study", out, a, sset, out))
        if self.n > 5:
            raise ValueError(
                f"inverse: a ~a is not a scalar on {a!r} and the closed formula covers up to five generators"
            )
        conj = self.conjugate(a)
        if self.n <= 2:
            nset = a

            def numerator(x):
                return conj(x)
        elif self.n == 3 or self.n == 5:
            inv = self.involute(a)
            rev = self.reverse(a)
            p1 = self.closure("geometric", a, a)
            g1 = self.geometric(a, a, into=p1)
            bset = self.closure("geometric", p1, a)
            g2 = self.geometric(p1, a, into=bset)

            def triple(x):
                return g2(g1(conj(x), inv(x)), rev(x))

            if self.n == 3:
                nset, numerator = bset, triple
            else:
                nset, numerator = self._flipped_numerator(a, bset, triple, (1, 4))
        else:
            nset, numerator = self._flipped_numerator(a, a, conj, (3, 4))

        denominator = self.scalar_product(a, nset)

        def run(x):
            n = numerator(x)
            return n / denominator(x, n)

        return Composite("inverse", "N / <a N>_0 by the closed formula.", [a], nset, run)

    def _flipped_numerator(self, a, fset, factor, grades):
        """The closed formula's numerator f m(a f) of n = 4 and 5, f = factor(x)
        on fset and m negating `grades`: its set and its callable."""
        mset = self.closure("geometric", a, fset)
        gm = self.geometric(a, fset, into=mset)
        flip = self._selection(mset, mset, lambda b: _a._grade(b) in grades, "inverse")
        nset = self.closure("geometric", fset, mset)
        gn = self.geometric(fset, mset, into=nset)

        def numerator(x):
            f = factor(x)
            return gn(f, flip(gm(x, f)))

        return nset, numerator

    # --- square roots -------------------------------------------------------

    def sqrt(self, a, into=None):
        """The callable (a)->(out) of the square root of a rotor or motor:
        normalize(1 + a), on the set a ∪ {1}."""
        a = self._own(a, "sqrt")
        if any(g % 2 for g in a.grades):
            raise ValueError(f"sqrt: {a!r} is not even; square roots are of rotors and motors")
        return self._cached("sqrt", a, (), lambda: self._make_sqrt(a), into)

    def _make_sqrt(self, a):
        p = _union(self, a, [0])
        nz = self.normalize(p)
        g4 = self._study_blades(p)
        if g4 is None:
            fused = _fused(self, "sqrt", nz.output, a, p)
        else:
            sset = _union(self, [0], g4)
            fused = _fused(self, "sqrt_study", nz.output, a, p, sset, nz.output)
        return _native("sqrt", "normalize(1 + a).", [a], nz.output, fused)

    # --- exponential and logarithm ------------------------------------------

    def exp(self, a, into=None):
        """The callable (b)->(out) of exp(B) of bivectors, by closed forms.
        With B B = α + b (b its grade-4 part) and β = <b b>_0, B is the sum of
        commuting simple parts B1, B2 of squares λ1,2 = (α ± √(α² - β)) / 2, and
        exp B = c1 c2 + P B + Q C + s1 s2 b/2 with C = <B b/2>_2,
        P = (c2 s1 λ1 - c1 s2 λ2) / d, Q = (c1 s2 - c2 s1) / d, d = λ1 - λ2
        (P = c1 s1, Q = 0 where d = 0); c, s are cos, sin(θ)/θ (cosh, sinh
        where the square is positive; 1, 1 where it is 0), the C library's
        functions, each only where its branch is taken."""
        a = self._own(a, "exp")
        _a._nonempty(a, "exp")
        if a.grades != (2,):
            raise ValueError(f"exp: {a!r} is not a set of bivectors")
        return self._cached("exp", a, (), lambda: self._make_exp(a), into)

    def _make_exp(self, a):
        square_set = self.closure("geometric", a, a)
        g4 = _of_grades(self, square_set, {4})
        if any(_a._grade(b) > 4 for b in square_set.bits) or (len(g4) and self.n > 5):
            raise ValueError(
                f"exp: a bivector of {a!r} need not split into two commuting simple parts; "
                "the closed form covers up to five generators"
            )
        sset = _union(self, [0], g4)
        if not len(g4):
            out = _union(self, [0], a)
            return _native("exp", "c(α) + s(α) B.", [a], out, _fused(self, "exp", out, a))
        cset = _of_grades(self, self.closure("geometric", a, g4), {2})
        u = _union(self, a, cset)
        out = _union(self, [0], u, g4)
        return _native("exp", "exp of a bivector by its two commuting simple parts.", [a], out,
                       _fused(self, "exp_split", out, a, sset, g4, cset, u))

    def log(self, a, into=None):
        """The callable (r)->(bivectors) of the logarithm of a rotor or motor
        r = s + X (+ p I), the inverse of exp on the principal branch (rotation
        angles in [0, π]). Where X X is a scalar λ: X θ / r with r = √-λ,
        θ = atan2(r, s) where λ < 0; θ = artanh(r / s), r = √λ where λ > 0;
        X / s where λ = 0. In 3D PGA (I = e0123): X u + (X I) v with
        r = √-<X X>_0, θ = atan2(r, s), u = θ / r,
        v = p (θ s - r) / r³ (u = 1 / s, v = 0 where r = 0), for normalised motors.
        Elsewhere, up to five generators (CGA, Cl(4), Cl(5)), of normalised r:
        r is the product of commuting simple rotors ci + yi whose logs add; X
        splits into X1 = c2 y1, X2 = c1 y2 as in exp (μi = Xi Xi, μ1 ≥ μ2;
        X1 = X, X2 = 0 where d = 0), c1 = √(s² - μ2), c2 = s / c1, y2 = X2 / c1,
        y1 = X1 / c2 where abs(c2) ≥ 1/2 and <W y2>_2 / <y2 y2>_0 (W = <r>_4)
        elsewhere; then log r = k(c1, y1) y1 + k(c2, y2) y2 by the simple rule.
        The rotation angle of a part with c1 near 0 (both half-angles near
        π/2 in a double rotation) loses precision. atan2 and atanh are the C
        library's."""
        a = self._own(a, "log")
        if any(g % 2 for g in a.grades) or not len(_of_grades(self, a, {2})):
            raise ValueError(f"log: {a!r} is no set of rotors or motors (even, with bivectors)")
        return self._cached("log", a, (), lambda: self._make_log(a), into)

    def _make_log(self, a):
        x_set = _of_grades(self, a, {2})
        take_x = self.grade_projection(a, 2)
        take_s = self.convert(a, self.scalar())
        square_set = self.closure("geometric", x_set, x_set)
        higher = [b for b in a.bits if _a._grade(b) > 2]
        if not higher and all(_a._grade(b) < 4 for b in square_set.bits):
            return _native("log", "X θ / r of a simple rotor or motor.", [a], x_set, _fused(self, "log", x_set, a, x_set))
        pseudo = (1 << self.n) - 1
        if sorted(self.signature) != [0, 1, 1, 1] or set(higher) - {pseudo}:
            return self._make_log_two_parts(a, x_set, take_x, take_s)
        iset = _a.BladeSet(self, [pseudo])
        return _native("log", "X u + (X I) v of a 3D PGA motor.", [a], x_set,
                       _fused(self, "log_motor", x_set, a, x_set, iset))

    def _make_log_two_parts(self, a, x_set, take_x, take_s):
        # r = r1 r2 of commuting simple rotors ri = ci + yi: its bivector part X
        # splits as exp splits B into X1 = c2 y1 and X2 = c1 y2 (μi = Xi Xi,
        # μ1 ≥ μ2); normalisation gives c1 = √(s0² - μ2) (the larger cosine,
        # taken positive) and c2 = s0 / c1; y2 = X2 / c1, and y1 = X1 / c2
        # where |c2| ≥ 1/2, else <W y2>_2 / <y2 y2>_0 with W = <r>_4 = y1 y2.
        if self.n > 5:
            raise ValueError(f"log: the closed form covers up to five generators, not {a!r}")
        g4 = _of_grades(self, self.closure("geometric", x_set, x_set), {4})
        xx = self.scalar_product(x_set, x_set)
        w_set = _of_grades(self, a, {4})
        if not len(g4) or not len(w_set):
            # X squares to a scalar (or r has no grade 4): one simple part.
            return _native("log", "X θ / r of a simple rotor.", [a], x_set, _fused(self, "log", x_set, a, x_set))
        square = self.geometric(x_set, x_set, into=_union(self, [0], g4))
        b2 = self.scalar_product(g4, g4)
        cset = _of_grades(self, self.closure("geometric", x_set, g4), {2})
        cross = self.geometric(x_set, g4, into=cset)
        u = _union(self, x_set, cset)
        embed_x = self.convert(x_set, u)
        embed_c = self.convert(cset, u)
        uu = self.scalar_product(u, u)
        take_w = self.convert(a, w_set)
        wy = self.geometric(w_set, u, into=u)

        def run(r):
            x = take_x(r)
            s = take_s(r)[..., 0]
            sq = square(x, x)
            alpha = sq[..., 0]
            b = sq[..., 1:]
            d = np.sqrt(alpha * alpha - b2(b, b)[..., 0])
            m1 = (alpha + d) * 0.5
            m2 = (alpha - d) * 0.5
            c = embed_c(cross(x, b * 0.5))
            xu = embed_x(x)
            flat = (d == 0.0)[..., None]
            dd = np.where(flat, 1.0, d[..., None])
            x1 = np.where(flat, xu, (m1[..., None] * xu - c) / dd)
            x2 = np.where(flat, 0.0, (c - m2[..., None] * xu) / dd)
            c1 = np.sqrt(s * s - m2)
            c2 = s / c1
            y2 = x2 / c1[..., None]
            l2 = uu(y2, y2)[..., 0]
            wide = np.abs(c2) >= 0.5
            y1 = np.where(
                wide[..., None],
                x1 / np.where(wide, c2, 1.0)[..., None],
                wy(take_w(r), y2) / np.where(wide, 1.0, l2)[..., None],
            )
            l1 = uu(y1, y1)[..., 0]
            return _simple_log_factor(c1, l1)[..., None] * y1 + _simple_log_factor(c2, l2)[..., None] * y2

        return Composite("log", "log r1 + log r2 of the commuting simple factors.", [a], u, run)

    # --- the versor action ----------------------------------------------------

    def transform(self, v, x, into=None):
        """The callable (v),(x)->(out) of the versor action V X̂ V⁻¹ with
        V⁻¹ = ~V / <V ~V>_0: for an even V, ((V X) ~V) / <V ~V>_0; for an odd V
        (a reflection), X's odd grades negated first (the grade involution X̂),
        so a vector reflected in a unit vector n is n (-x) n, not its negative.
        V's set is even or odd, not both; the output is the sandwich's exact
        closure, or into=."""
        v = self._own(v, "transform")
        x = self._own(x, "transform")
        _a._nonempty(v, "transform")
        if len({g % 2 for g in v.grades}) != 1:
            raise ValueError(f"transform: {v!r} mixes even and odd grades; a versor is either")
        return self._cached(
            "transform", v, (x.bits,), lambda: self._make_transform(v, x), into, args=(v, x)
        )

    def _make_transform(self, v, x):
        out = self.closure("geometric", self.closure("geometric", v, x), v)
        sandwich = self.sandwich(v, x, into=out)
        ns = self.norm_squared(v)
        if v.grades[0] % 2 == 0:
            return Composite("transform", "((V X) ~V) / <V ~V>_0.", [v, x], out,
                             lambda m, y: sandwich(m, y) / ns(m))
        hat = self.involute(x)
        return Composite("transform", "((V X̂) ~V) / <V ~V>_0 of an odd V.", [v, x], out,
                         lambda m, y: sandwich(m, hat(y)) / ns(m))
