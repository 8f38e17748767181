# Type information for qor_numpy. The functions are NumPy ufuncs and
# generalized ufuncs; each is typed here as a callable protocol of its own
# arity (a ufunc object at run time is structurally one of them), with
# float64 arrays in and out.
#
# As with NumPy's own ufuncs, scalars in give a NumPy scalar out, and an
# array-like gives an array; a call whose loop dimensions are all empty (a
# 0-d array, or one vector to a reducing gufunc such as octonion_norm)
# returns the np.float64 scalar at run time.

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
]

__version__: str

_Float64Array = NDArray[np.float64]
_Scalar = float | int | np.floating | np.integer | np.bool
_Casting = Literal["no", "equiv", "safe", "same_kind", "unsafe"]
_Order = Literal["K", "A", "C", "F"]
_Axes = list[tuple[SupportsIndex, ...] | SupportsIndex]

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
        out: _Float64Array | tuple[_Float64Array] | None = None,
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
class _BinaryVector(_UFuncInfo, Protocol):
    """(8),(8)->(8): octonion_mul."""

    def __call__(
        self,
        a: ArrayLike,
        b: ArrayLike,
        /,
        out: _Float64Array | tuple[_Float64Array] | None = None,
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
        out: _Float64Array | tuple[_Float64Array] | None = None,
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
        out: _Float64Array | tuple[_Float64Array] | None = None,
        *,
        axes: _Axes = ...,
        casting: _Casting = ...,
        order: _Order = ...,
    ) -> _Float64Array: ...

octonion_mul: _BinaryVector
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
        The starts, broadcast against each other; cast to float64.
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
