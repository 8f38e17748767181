# The package qor_numpy: its extension, qor_numpy._core (the ufuncs, the
# spectral flow and the compact gufunc factories, all in the core library),
# and the Python built over it: the algebra classes (_algebra), the PGA and
# CGA models (_models) and the direct calls on dask arrays (_dask). The
# extension imports none of them.
import numpy as _np

from qor_numpy import _core
from qor_numpy import _dask
from qor_numpy._algebra import Algebra, BladeSet
from qor_numpy._models import CGA, PGA
from qor_numpy._models import PGA2 as _PGA2  # what PGA(2) makes; named for the stubs

__doc__ = _core.__doc__
__version__ = _core.__version__
__all__ = [*_core.__all__, "Algebra", "BladeSet", "PGA", "CGA"]

# The extension's private names (the route facts, the benchmarks' compute
# bound, the factories) are this package's too.
globals().update({k: v for k, v in vars(_core).items() if not k.startswith("__")})
# Each public name lives here and only here: a ufunc keeps no module, so
# pickle finds it by its name among the loaded modules, where the extension
# comes before its package; and each is documented and pickled as qor_numpy's.
# (A reload finds them here already.)
for _name in _core.__all__:
    globals()[_name] = vars(_core).pop(_name, None) or globals()[_name]
for _name in __all__:
    if not isinstance(globals()[_name], _np.ufunc):
        globals()[_name].__module__ = __name__

_dask.register(tuple(u for u in map(globals().get, __all__) if isinstance(u, _np.ufunc)))
# spectral_flow adds axes, so it is no ufunc: dask arrays go block by block.
# Wrapped once: a reload finds the wrapper here already.
if not hasattr(spectral_flow, "__wrapped__"):  # noqa: F821 (set just above)
    spectral_flow = _dask.lazy_flow(spectral_flow)  # noqa: F821

del _name, _np
