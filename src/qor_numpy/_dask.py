"""Direct calls of qor_numpy's ufuncs on dask arrays.

Called with a dask array, a ufunc goes to dask's Array.__array_ufunc__,
which hands a generalized ufunc to dask.array.apply_gufunc without output
dtypes: apply_gufunc then finds them by calling the ufunc on arrays of one
element per axis, which the fixed core dimensions refuse (octonion_mul's 8,
geometric_product's d == 2**m); and for a ufunc of two outputs and no core
dimensions (spectral_flow_step) dask has no route at all. Every ufunc of
qor_numpy returns float64 whatever it is given, so no probe is needed:
`register` makes dask's Array.__array_ufunc__ pass those dtypes to
apply_gufunc for the registered ufuncs, each block one call of the ufunc, and
leaves every other ufunc, method and argument (`out=`) to dask as before.

Dask is not imported for this: the hook goes in when dask.array.core is
loaded, or at once if it already is.
"""

from __future__ import annotations

import importlib.abc
import importlib.util
import sys
from typing import Any

_CORE = "dask.array.core"
_ufuncs: set[Any] = set()


def _signature(ufunc: Any) -> str:
    # An element-wise ufunc is the gufunc of scalar cores.
    if ufunc.signature is not None:
        return ufunc.signature
    return ",".join(["()"] * ufunc.nin) + "->" + ",".join(["()"] * ufunc.nout)


def _hooked(original: Any) -> Any:
    def __array_ufunc__(self: Any, ufunc: Any, method: str, *inputs: Any, **kwargs: Any) -> Any:
        if method != "__call__" or ufunc not in _ufuncs or "out" in kwargs:
            return original(self, ufunc, method, *inputs, **kwargs)
        core = sys.modules[_CORE]
        # An operand dask defers to (an xarray object, say) gets the call
        # as dask would let it.
        defer = getattr(core, "_should_delegate", None)
        if defer is not None and any(defer(self, x) for x in inputs):
            return NotImplemented
        import numpy as np
        from dask.array.gufunc import apply_gufunc

        dtypes = np.float64 if ufunc.nout == 1 else (np.float64,) * ufunc.nout
        return apply_gufunc(ufunc, _signature(ufunc), *inputs, output_dtypes=dtypes, **kwargs)

    __array_ufunc__.__wrapped__ = original  # type: ignore[attr-defined]
    __array_ufunc__.__doc__ = original.__doc__
    return __array_ufunc__


def _install(core: Any) -> None:
    array = core.Array
    if getattr(array.__array_ufunc__, "__wrapped__", None) is None:
        array.__array_ufunc__ = _hooked(array.__array_ufunc__)


class _Loader(importlib.abc.Loader):
    """dask.array.core's own loader, which installs the hook once the module
    has run."""

    def __init__(self, loader: Any) -> None:
        self._loader = loader

    def create_module(self, found: Any) -> Any:
        return self._loader.create_module(found)

    def exec_module(self, module: Any) -> None:
        self._loader.exec_module(module)
        # The module is dask's as it loaded it: its loader is the real one.
        module.__loader__ = self._loader
        module.__spec__.loader = self._loader
        _install(module)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._loader, name)


class _Finder(importlib.abc.MetaPathFinder):
    """Waits for dask.array.core to be imported, then steps aside."""

    def find_spec(self, fullname: str, path: Any, target: Any = None) -> Any:
        if fullname != _CORE:
            return None
        sys.meta_path[:] = [f for f in sys.meta_path if f is not self]
        found = importlib.util.find_spec(fullname)
        if found is None or found.loader is None:
            return found
        found.loader = _Loader(found.loader)
        return found


def register(ufuncs: Any) -> None:
    """Route dask arrays given to these ufuncs through apply_gufunc with
    float64 outputs. qor_numpy's __init__ calls this with its ufuncs."""
    _ufuncs.update(ufuncs)
    core = sys.modules.get(_CORE)
    if core is not None and hasattr(core, "Array"):
        _install(core)
    elif not any(isinstance(f, _Finder) for f in sys.meta_path):
        sys.meta_path.insert(0, _Finder())
