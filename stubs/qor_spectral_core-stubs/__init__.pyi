# Type information for the native module qor_spectral_core, shipped as a
# stub-only package beside it: type checkers do not look for a bare .pyi
# next to an extension module in site-packages, but they do look for
# <module>-stubs.
#
# Argument types follow what the module converts, not only what is usual:
# - a number is anything float() would take without parsing text: __float__
#   or __index__ (ints, bools, NumPy scalars, Fractions);
# - a vector of numbers is any sequence of them, or a buffer: NumPy arrays
#   are not typed as sequences but are read all the same (float64 ones, like
#   array.array('d') and memoryviews of doubles, straight from their memory);
# - a batch is a sequence of such vectors, or a two-dimensional buffer;
# - a count or a signature entry is an integer in the __index__ sense.
# Results are always new lists, tuples and floats.

from collections.abc import Buffer, Sequence
from typing import SupportsFloat, SupportsIndex, TypeAlias

__all__ = [
    "octonion_mul",
    "octonion_mul_n",
    "octonion_norm_n",
    "spectral_flow_step",
    "spectral_flow_n",
    "spectral_flow_batch",
    "e8_norms_squared_n",
    "e8_min_norm_squared",
    "leech_min_norm_squared",
    "geometric_product_n",
    "add_n",
]

_Real: TypeAlias = SupportsFloat | SupportsIndex
_Floats: TypeAlias = Sequence[_Real] | Buffer
_Batch: TypeAlias = Sequence[_Floats] | Buffer
_Point: TypeAlias = tuple[_Real, _Real]

def octonion_mul(a: _Floats, b: _Floats) -> list[float]:
    """Multiply two octonions. Inputs are 8-element float vectors."""

def octonion_mul_n(a_batch: _Batch, b_batch: _Batch) -> list[list[float]]:
    """Batch octonion multiply, computed in parallel on the worker pool."""

def octonion_norm_n(batch: _Batch) -> list[float]:
    """Batch octonion norm, computed in parallel on the worker pool."""

def spectral_flow_step(x: _Real, y: _Real) -> tuple[float, float]:
    """One Φ step: returns (x', y')."""

def spectral_flow_n(x0: _Real, y0: _Real, n_steps: SupportsIndex) -> list[tuple[float, float]]:
    """Generate a length-(n_steps+1) trajectory starting from (x0, y0)."""

def spectral_flow_batch(
    starts: Sequence[_Point], n_steps: SupportsIndex
) -> list[list[tuple[float, float]]]:
    """Generate one trajectory per starting point — computed in parallel over the starts."""

def e8_norms_squared_n(points: _Batch) -> list[float]:
    """Batch ‖x‖² for points (computed in parallel; works for any dimension)."""

def e8_min_norm_squared() -> float:
    """E₈ minimum-vector squared norm (= 2.0)."""

def leech_min_norm_squared() -> float:
    """Leech minimum-vector squared norm (= 4.0)."""

def geometric_product_n(
    a: _Batch, b: _Batch, signature: Sequence[SupportsIndex]
) -> list[list[float]]:
    """Batch geometric product for Cl(p, q) — computed in parallel over the pairs."""

def add_n(a: _Floats, b: _Floats) -> list[float]:
    """Vector-add helper exposed for sanity checks (computed in parallel on the worker pool)."""
