# Type information for qor_numpy. The functions are NumPy ufuncs and
# generalized ufuncs; each is typed here as a callable protocol of its own
# arity (a ufunc object at run time is structurally one of them), with
# float64 arrays in and out.
#
# As with NumPy's own ufuncs, scalars in give a NumPy scalar out, and an
# array-like gives an array; a call whose loop dimensions are all empty (a
# 0-d array, or one vector to a reducing gufunc such as octonion_norm)
# returns the np.float64 scalar at run time.

from collections.abc import Iterable, Iterator, Mapping
from typing import Literal, Protocol, SupportsIndex, overload, type_check_only

import numpy as np
from numpy.typing import ArrayLike, NDArray

__all__ = [
    "octonion_mul",
    "octonion_norm",
    "norm_squared",
    "geometric_product",
    "spectral_flow_step",
    "add",
    "spectral_flow",
    "Algebra",
    "BladeSet",
    "PGA",
    "CGA",
]

__version__: str

_Float64Array = NDArray[np.float64]
_Scalar = float | int | np.floating | np.integer | np.bool
_Casting = Literal["no", "equiv", "safe", "same_kind", "unsafe"]
_Order = Literal["K", "A", "C", "F"]
_Axes = list[tuple[SupportsIndex, ...] | SupportsIndex]
# What out= takes where a ufunc has one output.
_Out = _Float64Array | tuple[_Float64Array] | None

@type_check_only
class _UFuncInfo(Protocol):
    @property
    def nin(self) -> int: ...
    @property
    def nout(self) -> int: ...
    @property
    def signature(self) -> str | None: ...

@type_check_only
class _Binary(_UFuncInfo, Protocol):
    """(),()->(): add."""

    @overload
    def __call__(  # type: ignore[overload-overlap]  # scalars first, as NumPy's stubs do
        self,
        a: _Scalar,
        b: _Scalar,
        /,
        out: None = None,
        *,
        casting: _Casting = ...,
        order: _Order = ...,
    ) -> np.float64: ...
    @overload
    def __call__(
        self,
        a: ArrayLike,
        b: ArrayLike,
        /,
        out: _Out = None,
        *,
        where: ArrayLike = ...,
        casting: _Casting = ...,
        order: _Order = ...,
    ) -> _Float64Array: ...

@type_check_only
class _Step(_UFuncInfo, Protocol):
    """(),()->(),(): spectral_flow_step, the next x and y."""

    @overload
    def __call__(  # type: ignore[overload-overlap]  # scalars first, as NumPy's stubs do
        self,
        x: _Scalar,
        y: _Scalar,
        /,
        out: None = None,
        *,
        casting: _Casting = ...,
        order: _Order = ...,
    ) -> tuple[np.float64, np.float64]: ...
    @overload
    def __call__(
        self,
        x: ArrayLike,
        y: ArrayLike,
        /,
        out: tuple[_Float64Array, _Float64Array] | None = None,
        *,
        where: ArrayLike = ...,
        casting: _Casting = ...,
        order: _Order = ...,
    ) -> tuple[_Float64Array, _Float64Array]: ...

@type_check_only
class _BinaryGufunc(_UFuncInfo, Protocol):
    """(a),(b)->(out), core dimensions fixed: octonion_mul's (8),(8)->(8), and
    an Algebra's compact products and sandwiches."""

    def __call__(
        self,
        a: ArrayLike,
        b: ArrayLike,
        /,
        out: _Out = None,
        *,
        axes: _Axes = ...,
        casting: _Casting = ...,
        order: _Order = ...,
    ) -> _Float64Array: ...

@type_check_only
class _Reduce(_UFuncInfo, Protocol):
    """(n)->(): octonion_norm and norm_squared. One vector as a sequence of
    numbers gives a scalar; a stack of vectors, an array."""

    @overload
    def __call__(
        self,
        v: list[_Scalar] | tuple[_Scalar, ...],
        /,
        out: None = None,
        *,
        axis: SupportsIndex = ...,
        casting: _Casting = ...,
        order: _Order = ...,
    ) -> np.float64: ...
    @overload
    def __call__(
        self,
        v: ArrayLike,
        /,
        out: _Out = None,
        *,
        axis: SupportsIndex = ...,
        keepdims: bool = ...,
        casting: _Casting = ...,
        order: _Order = ...,
    ) -> _Float64Array: ...

@type_check_only
class _GeometricProduct(_UFuncInfo, Protocol):
    """(d),(d),(m)->(d), d == 2**m: geometric_product; the signature is
    read as int8."""

    def __call__(
        self,
        a: ArrayLike,
        b: ArrayLike,
        signature: ArrayLike,
        /,
        out: _Out = None,
        *,
        axes: _Axes = ...,
        casting: _Casting = ...,
        order: _Order = ...,
    ) -> _Float64Array: ...

octonion_mul: _BinaryGufunc
octonion_norm: _Reduce
norm_squared: _Reduce
geometric_product: _GeometricProduct
spectral_flow_step: _Step
add: _Binary

def spectral_flow(x0: ArrayLike, y0: ArrayLike, n_steps: SupportsIndex) -> _Float64Array:
    """The trajectory of every broadcast start (x0, y0) under the spectral flow map.

    Each trajectory is the start followed by n_steps steps of
    ``spectral_flow_step``.

    Parameters
    ----------
    x0, y0 : array_like
        The starts, broadcast against each other; cast to float64 as the
        ufuncs cast (``same_kind``: ints, float32 and longdouble in, complex
        refused).
    n_steps : int
        The number of steps, at least 0.

    Returns
    -------
    ndarray
        float64, shape ``broadcast(x0, y0).shape + (n_steps + 1, 2)``: point
        k of each trajectory as (x, y).

    Raises
    ------
    ValueError
        If n_steps is negative, or x0 and y0 do not broadcast.
    TypeError
        If n_steps is not an integer, or a start does not cast to float64.

    See Also
    --------
    spectral_flow_step : one step.
    qor_spectral_core.spectral_flow_batch : the same trajectories of lists.

    Examples
    --------
    >>> import numpy as np, qor_numpy as qn
    >>> qn.spectral_flow(0.0, 1.0, 3)
    array([[0.        , 1.        ],
           [1.        , 1.        ],
           [1.        , 2.71828183],
           [2.71828183, 1.71828183]])
    >>> qn.spectral_flow(np.zeros(5), 1.0, 100).shape
    (5, 101, 2)
    """


# --- geometric algebra over compact multivector arrays --------------------------

_Blade = str | int
_Product = Literal[
    "geometric",
    "outer",
    "left_contraction",
    "right_contraction",
    "scalar",
    "inner",
    "commutator",
    "anticommutator",
    "regressive",
]

@type_check_only
class _CompactUnary(_UFuncInfo, Protocol):
    """(a)->(out): a signed selection (reverse, involute, conjugate,
    grade_projection, convert, to_dense, from_dense)."""

    def __call__(
        self,
        a: ArrayLike,
        /,
        out: _Out = None,
        *,
        axes: _Axes = ...,
        casting: _Casting = ...,
        order: _Order = ...,
    ) -> _Float64Array: ...

@type_check_only
class _Composite(Protocol):
    """(a)->(out), (v),(x)->(out), (m1),(m2),()->(out): a norm, inverse, root,
    exp, log, versor action or interpolation made of the compact products and NumPy's float64 ufuncs."""

    inputs: tuple[BladeSet, ...]
    output: BladeSet
    @property
    def signature(self) -> str: ...
    @property
    def nin(self) -> int: ...
    @property
    def nout(self) -> int: ...
    def __call__(self, *operands: ArrayLike, out: _Out = None) -> _Float64Array: ...

class BladeSet:
    """An ordered list of distinct blades of one algebra: the layout of the
    last axis of a compact multivector array."""

    algebra: Algebra
    bits: tuple[int, ...]
    def __init__(self, algebra: Algebra, bits: Iterable[int]) -> None: ...
    @property
    def names(self) -> tuple[str, ...]: ...
    @property
    def grades(self) -> tuple[int, ...]: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[str]: ...
    def __contains__(self, blade: object) -> bool: ...
    def position(self, blade: _Blade) -> int: ...
    def zeros(self, shape: SupportsIndex | tuple[SupportsIndex, ...] = ()) -> _Float64Array: ...
    def array(self, coefficients: Mapping[_Blade, float]) -> _Float64Array: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class Algebra:
    """The Clifford algebra whose generators square to the signature's int8
    entries (0: a null generator), up to 59 generators."""

    signature: tuple[int, ...]
    first: int
    def __init__(self, signature: Iterable[SupportsIndex], *, first: SupportsIndex = 1) -> None: ...
    @property
    def n(self) -> int: ...
    @property
    def dimension(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def name(self, bits: SupportsIndex) -> str: ...
    def blade(self, name: _Blade) -> tuple[int, float]: ...
    def bits(self, name: _Blade) -> int: ...
    def grade(self, blade: _Blade) -> int: ...
    def blades(
        self,
        blades: _Blade | Iterable[_Blade] | None = None,
        *,
        grades: SupportsIndex | Iterable[SupportsIndex] | None = None,
    ) -> BladeSet: ...
    def even(self) -> BladeSet: ...
    def odd(self) -> BladeSet: ...
    def all(self) -> BladeSet: ...
    def dense(self) -> BladeSet: ...
    def scalar(self) -> BladeSet: ...
    def vectors(self) -> BladeSet: ...
    def closure(self, operation: _Product, a: BladeSet, b: BladeSet) -> BladeSet: ...
    def geometric(self, a: BladeSet, b: BladeSet, into: BladeSet | None = None) -> _BinaryGufunc: ...
    def outer(self, a: BladeSet, b: BladeSet, into: BladeSet | None = None) -> _BinaryGufunc: ...
    def left_contraction(
        self, a: BladeSet, b: BladeSet, into: BladeSet | None = None
    ) -> _BinaryGufunc: ...
    def right_contraction(
        self, a: BladeSet, b: BladeSet, into: BladeSet | None = None
    ) -> _BinaryGufunc: ...
    def scalar_product(self, a: BladeSet, b: BladeSet) -> _BinaryGufunc: ...
    def sandwich(self, m: BladeSet, x: BladeSet, into: BladeSet | None = None) -> _BinaryGufunc: ...
    def reverse(self, a: BladeSet) -> _CompactUnary: ...
    def involute(self, a: BladeSet) -> _CompactUnary: ...
    def conjugate(self, a: BladeSet) -> _CompactUnary: ...
    def grade_projection(
        self, a: BladeSet, grades: SupportsIndex | Iterable[SupportsIndex]
    ) -> _CompactUnary: ...
    def convert(self, a: BladeSet, into: BladeSet) -> _CompactUnary: ...
    def to_dense(self, a: BladeSet) -> _CompactUnary: ...
    def from_dense(self, into: BladeSet) -> _CompactUnary: ...
    # Norms, inverses, roots, exp and log.
    def norm_squared(self, a: BladeSet, into: BladeSet | None = None) -> _Composite: ...
    def norm(self, a: BladeSet, into: BladeSet | None = None) -> _Composite: ...
    def normalize(self, a: BladeSet, into: BladeSet | None = None) -> _Composite: ...
    def inverse(self, a: BladeSet, into: BladeSet | None = None) -> _Composite: ...
    def sqrt(self, a: BladeSet, into: BladeSet | None = None) -> _Composite: ...
    def exp(self, a: BladeSet, into: BladeSet | None = None) -> _Composite: ...
    def log(self, a: BladeSet, into: BladeSet | None = None) -> _Composite: ...
    def transform(self, v: BladeSet, x: BladeSet, into: BladeSet | None = None) -> _Composite: ...
    # More products, sums and complements.
    def inner(self, a: BladeSet, b: BladeSet, into: BladeSet | None = None) -> _BinaryGufunc: ...
    def commutator(self, a: BladeSet, b: BladeSet, into: BladeSet | None = None) -> _BinaryGufunc: ...
    def anticommutator(
        self, a: BladeSet, b: BladeSet, into: BladeSet | None = None
    ) -> _BinaryGufunc: ...
    def regressive(self, a: BladeSet, b: BladeSet, into: BladeSet | None = None) -> _BinaryGufunc: ...
    def add(self, a: BladeSet, b: BladeSet, into: BladeSet | None = None) -> _BinaryGufunc: ...
    def subtract(self, a: BladeSet, b: BladeSet, into: BladeSet | None = None) -> _BinaryGufunc: ...
    def dual(self, a: BladeSet, into: BladeSet | None = None) -> _CompactUnary: ...
    def undual(self, a: BladeSet, into: BladeSet | None = None) -> _CompactUnary: ...
    def polarity(self, a: BladeSet, into: BladeSet | None = None) -> _CompactUnary: ...

class PGA(Algebra):
    """Cl(3,0,1): e0 null, e1, e2, e3 square to 1; points on point_set, motors
    on motor_set."""

    point_set: BladeSet
    motor_set: BladeSet
    plane_set: BladeSet
    line_set: BladeSet
    @overload
    def __new__(cls, dimension: Literal[3] = 3) -> PGA: ...
    @overload
    def __new__(cls, dimension: Literal[2]) -> _PGA2: ...  # type: ignore[misc]
    def __init__(self, dimension: Literal[3] = 3) -> None: ...
    def points(self, xyz: ArrayLike) -> _Float64Array: ...
    def directions(self, xyz: ArrayLike) -> _Float64Array: ...
    def to_points(self, p: ArrayLike) -> _Float64Array: ...
    def to_directions(self, p: ArrayLike) -> _Float64Array: ...
    def rotor(
        self,
        quaternion: ArrayLike | None = None,
        *,
        axis: ArrayLike | None = None,
        angle: ArrayLike | None = None,
    ) -> _Float64Array: ...
    def translator(self, t: ArrayLike) -> _Float64Array: ...
    def motor(
        self,
        rotation: ArrayLike | None = None,
        translation: ArrayLike | None = None,
        *,
        axis: ArrayLike | None = None,
        angle: ArrayLike | None = None,
    ) -> _Float64Array: ...
    def compose(
        self, m1: ArrayLike, m2: ArrayLike, out: _Float64Array | None = None
    ) -> _Float64Array: ...
    def apply(
        self, motor: ArrayLike, xyz: ArrayLike, *, via: Literal["sandwich", "matrix"] = "sandwich"
    ) -> _Float64Array: ...
    def matrix(self, motor: ArrayLike) -> _Float64Array: ...
    def apply_matrix(self, matrix: ArrayLike, xyz: ArrayLike) -> _Float64Array: ...
    def interpolate(
        self, m1: ArrayLike, m2: ArrayLike, t: ArrayLike, out: _Float64Array | None = None
    ) -> _Float64Array: ...
    def plane(self, normal: ArrayLike, offset: ArrayLike) -> _Float64Array: ...
    def join(
        self, p: ArrayLike, q: ArrayLike, out: _Float64Array | None = None
    ) -> _Float64Array: ...
    def line(self, p: ArrayLike, q: ArrayLike) -> _Float64Array: ...
    def meet(
        self, a: ArrayLike, b: ArrayLike, out: _Float64Array | None = None
    ) -> _Float64Array: ...
    def project(
        self, xyz: ArrayLike, plane: ArrayLike | None = None, *, line: ArrayLike | None = None
    ) -> _Float64Array: ...
    def distance(
        self, xyz: ArrayLike, other: ArrayLike | None = None, *, plane: ArrayLike | None = None
    ) -> _Float64Array: ...
    def angle(self, a: ArrayLike, b: ArrayLike) -> _Float64Array: ...
    def line_angle(self, a: ArrayLike, b: ArrayLike) -> _Float64Array: ...

class _PGA2(Algebra):
    """Cl(2,0,1), made by PGA(2): e0 null, e1, e2 square to 1; points on
    point_set, lines on line_set, motors on motor_set."""

    point_set: BladeSet
    line_set: BladeSet
    motor_set: BladeSet
    def __init__(self) -> None: ...
    def points(self, xy: ArrayLike) -> _Float64Array: ...
    def directions(self, xy: ArrayLike) -> _Float64Array: ...
    def to_points(self, p: ArrayLike) -> _Float64Array: ...
    def line(self, normal: ArrayLike, offset: ArrayLike) -> _Float64Array: ...
    def rotor(self, angle: ArrayLike) -> _Float64Array: ...
    def translator(self, t: ArrayLike) -> _Float64Array: ...
    def motor(
        self, angle: ArrayLike | None = None, translation: ArrayLike | None = None
    ) -> _Float64Array: ...
    def compose(
        self, m1: ArrayLike, m2: ArrayLike, out: _Float64Array | None = None
    ) -> _Float64Array: ...
    def apply(self, motor: ArrayLike, xy: ArrayLike) -> _Float64Array: ...
    def join(
        self, p: ArrayLike, q: ArrayLike, out: _Float64Array | None = None
    ) -> _Float64Array: ...
    def meet(
        self, a: ArrayLike, b: ArrayLike, out: _Float64Array | None = None
    ) -> _Float64Array: ...
    def distance(
        self, xy: ArrayLike, other: ArrayLike | None = None, *, line: ArrayLike | None = None
    ) -> _Float64Array: ...
    def angle(self, a: ArrayLike, b: ArrayLike) -> _Float64Array: ...

class CGA(Algebra):
    """Cl(4,1): e1..e4 square to 1, e5 to -1; points as null vectors on
    vector_set."""

    vector_set: BladeSet
    motor_set: BladeSet
    pair_set: BladeSet
    circle_set: BladeSet
    plane_set: BladeSet
    def __init__(self) -> None: ...
    def up(self, xyz: ArrayLike) -> _Float64Array: ...
    def down(self, v: ArrayLike) -> _Float64Array: ...
    def sphere(self, center: ArrayLike, radius: ArrayLike) -> _Float64Array: ...
    def reflect(self, sphere: ArrayLike, xyz: ArrayLike) -> _Float64Array: ...
    def translator(self, t: ArrayLike) -> _Float64Array: ...
    def rotor(
        self,
        quaternion: ArrayLike | None = None,
        *,
        axis: ArrayLike | None = None,
        angle: ArrayLike | None = None,
    ) -> _Float64Array: ...
    def dilator(self, factor: ArrayLike) -> _Float64Array: ...
    def motor(
        self,
        rotation: ArrayLike | None = None,
        translation: ArrayLike | None = None,
        *,
        axis: ArrayLike | None = None,
        angle: ArrayLike | None = None,
    ) -> _Float64Array: ...
    def compose(
        self, m1: ArrayLike, m2: ArrayLike, out: _Float64Array | None = None
    ) -> _Float64Array: ...
    def apply(self, versor: ArrayLike, xyz: ArrayLike) -> _Float64Array: ...
    def distance(self, a: ArrayLike, b: ArrayLike) -> _Float64Array: ...
    def point_pair(self, a: ArrayLike, b: ArrayLike) -> _Float64Array: ...
    def circle(self, a: ArrayLike, b: ArrayLike, c: ArrayLike) -> _Float64Array: ...
    def line(self, a: ArrayLike, b: ArrayLike) -> _Float64Array: ...
    def plane(self, a: ArrayLike, b: ArrayLike, c: ArrayLike) -> _Float64Array: ...
