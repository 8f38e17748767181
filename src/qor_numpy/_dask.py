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
leaves every other ufunc to dask as before. Of these ufuncs' calls, dask keeps
an element-wise ufunc's `out=` of dask arrays; any other `out=` (dask would
hand it to every block) and the methods (reduce, outer, ...) raise TypeError.

The compact gufuncs that Algebra methods make are routed the same way.
Their core dimensions are numbers ("(4),(4)->(6)"), so an output's size is
its name, given to apply_gufunc; and having no name of their own they do
not pickle, so each block calls a stand-in that rebuilds the gufunc from
its plan in the worker (`compact`). The PGA and CGA helpers are NumPy code
over the last axis: `lazy` runs a helper once per block, after checking the
core shapes and the dtypes on empty arrays, so that nothing is computed
before `compute()`.

Dask is not imported for this: the hook goes in when dask.array.core is
loaded, or at once if it already is.
"""

from __future__ import annotations

import functools
import importlib
import importlib.abc
import importlib.util
import inspect
import re
import sys
from typing import Any

_CORE = "dask.array.core"
# The module's ufuncs, which pickle by name.
_ufuncs: set[Any] = set()
# The compact gufuncs, each with the stand-in that rebuilds it where it runs.
_plans: dict[Any, "_Compact"] = {}


def _signature(ufunc: Any) -> str:
    # An element-wise ufunc is the gufunc of scalar cores.
    if ufunc.signature is not None:
        return ufunc.signature
    return ",".join(["()"] * ufunc.nin) + "->" + ",".join(["()"] * ufunc.nout)


def _sizes(signature: str) -> dict[str, int]:
    # A fixed core dimension is named by its size.
    return {name: int(name) for name in re.findall(r"\w+", signature) if name.isdigit()}


def _hooked(original: Any) -> Any:
    def __array_ufunc__(self: Any, ufunc: Any, method: str, *inputs: Any, **kwargs: Any) -> Any:
        func = ufunc if ufunc in _ufuncs else _plans.get(ufunc)
        if func is None:
            return original(self, ufunc, method, *inputs, **kwargs)
        core = sys.modules[_CORE]
        # An operand dask defers to (an xarray object, say) gets the call
        # as dask would let it.
        defer = getattr(core, "_should_delegate", None)
        if defer is not None and any(defer(self, x) for x in inputs + tuple(kwargs.get("out", ()))):
            return NotImplemented
        if method != "__call__":
            raise TypeError(
                f"{ufunc.__name__}.{method} does not take dask arrays: call it on each block"
                " with dask.array.map_blocks, or on computed arrays"
            )
        if "out" in kwargs:
            # dask writes an element-wise ufunc's result into dask arrays;
            # a gufunc's out= would reach every block.
            outs = kwargs["out"]
            outs = outs if isinstance(outs, tuple) else (outs,)
            if ufunc.signature is None and all(isinstance(o, core.Array) for o in outs):
                return original(self, ufunc, method, *inputs, **kwargs)
            raise TypeError(
                f"{ufunc.__name__}: out= does not take the result of a call on dask arrays;"
                " use the dask array it returns (dask.array.store writes it into an array)"
            )
        import numpy as np
        from dask.array.gufunc import apply_gufunc

        signature = _signature(ufunc)
        # A compact gufunc computes float32 operands in float32, when every
        # operand is float32; every other call gives float64.
        single = ufunc in _plans and all(_dtype(x) == np.float32 for x in inputs)
        out_type = np.float32 if single else np.float64
        dtypes = out_type if ufunc.nout == 1 else (out_type,) * ufunc.nout
        return apply_gufunc(
            func, signature, *inputs, output_dtypes=dtypes, output_sizes=_sizes(signature), **kwargs
        )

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


# --- compact gufuncs ----------------------------------------------------------


class _Compact:
    """Calls the compact gufunc that factory(*plan) makes in this process: the
    factory is found by module and name, the plan is bytes and ints."""

    __slots__ = ("module", "name", "plan")

    def __init__(self, module: str, name: str, plan: tuple[Any, ...]) -> None:
        self.module, self.name, self.plan = module, name, plan

    def __call__(self, *arrays: Any, **kwargs: Any) -> Any:
        factory = getattr(importlib.import_module(self.module), self.name)
        return factory(*self.plan)(*arrays, **kwargs)

    def __reduce__(self) -> tuple[Any, ...]:
        return _Compact, (self.module, self.name, self.plan)

    def __dask_tokenize__(self) -> tuple[Any, ...]:
        return ("qor_numpy-compact", self.module, self.name, self.plan)

    def __repr__(self) -> str:
        return f"<compact gufunc {self.module}.{self.name}{self.plan!r}>"


def compact(factory: Any) -> Any:
    """For a factory of compact gufuncs kept at module level under its own
    name (beneath its cache): each gufunc it makes takes dask arrays."""

    @functools.wraps(factory)
    def make(*plan: Any) -> Any:
        ufunc = factory(*plan)
        _plans[ufunc] = _Compact(factory.__module__, factory.__qualname__, plan)
        return ufunc

    return make


# --- composites ---------------------------------------------------------------


class _Rebuilt:
    """Calls the composite that getattr(owner, method)(*args) makes in this
    process: an algebra and its blade sets pickle, the composite's closures
    over compact gufuncs do not."""

    __slots__ = ("owner", "method", "args")

    def __init__(self, owner: Any, method: str, args: tuple[Any, ...]) -> None:
        self.owner, self.method, self.args = owner, method, args

    def __call__(self, *arrays: Any) -> Any:
        return getattr(self.owner, self.method)(*self.args)(*arrays)

    def __reduce__(self) -> tuple[Any, ...]:
        return _Rebuilt, (self.owner, self.method, self.args)

    def __dask_tokenize__(self) -> tuple[Any, ...]:
        return ("qor_numpy-composite", repr(self.owner), self.method, tuple(map(repr, self.args)))


def any_dask(values: Any) -> bool:
    return any(map(_is_dask, values))


def composite(fn: Any, args: Any, out: Any) -> Any:
    """A composite (norm, exp, log, ...) on dask arrays: a dask array whose
    blocks are its results on the blocks, its core dimensions one chunk each;
    the operands' core shapes and dtypes are checked first on empty arrays."""
    import numpy as np
    from dask.array.gufunc import apply_gufunc

    what = fn.__name__
    if out is not None:
        raise TypeError(
            f"{what}: out= does not take the result of a call on dask arrays;"
            " use the dask array it returns (dask.array.store writes it into an array)"
        )
    recipe = getattr(fn, "_recipe", None)
    if recipe is None:
        raise TypeError(
            f"{what}: does not take dask arrays; call it on each block with"
            " dask.array.map_blocks, or on computed arrays"
        )
    cores = [_core_shape(c) for c in re.findall(r"\(([^)]*)\)", fn.signature.split("->")[0])]
    probes = []
    for value, want in zip(args, cores):
        shape = np.shape(value)
        lead = max(len(shape) - len(want), 0)
        probes.append(np.zeros((0,) * lead + tuple(shape[lead:]), dtype=_dtype(value)))
    with np.errstate(all="ignore"):
        probe = fn(*probes)
    return apply_gufunc(
        _Rebuilt(*recipe), fn.signature, *args,
        output_dtypes=probe.dtype, output_sizes=_sizes(fn.signature),
    )


# --- model helpers ------------------------------------------------------------


def _is_dask(x: Any) -> bool:
    core = sys.modules.get(_CORE)
    return core is not None and isinstance(x, core.Array)


def _dtype(x: Any) -> Any:
    import numpy as np

    return x.dtype if _is_dask(x) else np.asarray(x).dtype


def _core_shape(core: str) -> tuple[int, ...]:
    return tuple(int(n) for n in re.findall(r"\d+", core))


class _Block:
    """One block of a helper: model.name(**{key: block}, **options), in the
    worker; the options are the call's words (via="matrix")."""

    __slots__ = ("model", "name", "keys", "options")

    def __init__(self, model: Any, name: str, keys: tuple[str, ...], options: tuple[Any, ...] = ()) -> None:
        self.model, self.name, self.keys, self.options = model, name, keys, options

    def __call__(self, *blocks: Any) -> Any:
        return getattr(self.model, self.name)(**dict(zip(self.keys, blocks)), **dict(self.options))

    def __reduce__(self) -> tuple[Any, ...]:
        return _Block, (self.model, self.name, self.keys, self.options)

    def __dask_tokenize__(self) -> tuple[Any, ...]:
        return ("qor_numpy-helper", type(self.model).__qualname__, self.name, self.keys, self.options)


def lazy(output: str, **cores: str) -> Any:
    """For a helper over the last axis whose array parameters have these core
    shapes ("(3)", "()", or "(16)|(5)": either, by the last axis) and whose
    result has `output`'s: given a dask array,
    it returns a dask array whose blocks are the helper's results on the
    blocks, each core dimension one chunk (as dask.array.apply_gufunc has it)."""

    def decorate(method: Any) -> Any:
        parameters = inspect.signature(method)

        @functools.wraps(method)
        def helper(self: Any, *args: Any, **kwargs: Any) -> Any:
            if not any(map(_is_dask, (*args, *kwargs.values()))):
                return method(self, *args, **kwargs)
            given = parameters.bind(self, *args, **kwargs).arguments
            what = method.__name__
            # A word (via="matrix") goes to every block as it is.
            options = tuple((k, v) for k, v in given.items() if k not in cores and isinstance(v, str))
            others = [
                k for k, v in given.items()
                if k not in cores and v is not self and v is not None and not isinstance(v, str)
            ]
            if others:
                raise TypeError(
                    f"{what}: {others[0]}= does not take the result of a call on dask arrays;"
                    " use the dask array it returns"
                )
            keys = tuple(k for k in cores if given.get(k) is not None)
            return _on_blocks(self, what, keys, [given[k] for k in keys], [cores[k] for k in keys], output, options)

        return helper

    return decorate


def _on_blocks(
    model: Any, what: str, keys: Any, values: list[Any], cores: list[str], output: str, options: tuple[Any, ...] = ()
) -> Any:
    import numpy as np
    from dask.array.gufunc import apply_gufunc

    probes = {}
    chosen = []
    for key, value, core in zip(keys, values, cores):
        shape, dtype = np.shape(value), _dtype(value)
        # "(16)|(5)": a parameter of either core shape, told by its last axis.
        either = core.split("|")
        core = next((c for c in either if _core_shape(c)[-1:] == tuple(shape[-1:])), either[0])
        chosen.append(core)
        want = _core_shape(core)
        if want and (len(shape) < len(want) or tuple(shape[len(shape) - len(want):]) != want):
            raise ValueError(f"{what}: expected an array of shape (..., {want[-1]}), got {tuple(shape)}")
        # An empty array of the same core shape and dtype meets the helper's
        # own checks, and gives the result's dtype, computing nothing.
        probes[key] = np.zeros((0,) * (len(shape) - len(want)) + want, dtype=dtype)
    with np.errstate(all="ignore"):  # a probe of no loop dimensions is one zero element
        probe = getattr(model, what)(**probes, **dict(options))
    signature = ",".join(chosen) + "->" + output
    return apply_gufunc(
        _Block(model, what, keys, options), signature, *values,
        output_dtypes=probe.dtype, output_sizes=_sizes(signature),
    )


# --- spectral_flow ------------------------------------------------------------


class _Flow:
    """One block of spectral_flow(x0, y0, n_steps), by the package's name."""

    __slots__ = ("n_steps",)

    def __init__(self, n_steps: int) -> None:
        self.n_steps = n_steps

    def __call__(self, x0: Any, y0: Any) -> Any:
        import qor_numpy

        return qor_numpy.spectral_flow(x0, y0, self.n_steps)

    def __reduce__(self) -> tuple[Any, ...]:
        return _Flow, (self.n_steps,)

    def __dask_tokenize__(self) -> tuple[Any, ...]:
        return ("qor_numpy-spectral_flow", self.n_steps)


def lazy_flow(flow: Any) -> Any:
    """spectral_flow, which takes dask starts too: their trajectories, block
    by block, two axes added ((n_steps + 1, 2), each one chunk)."""

    @functools.wraps(flow)
    def spectral_flow(x0: Any, y0: Any, n_steps: Any) -> Any:
        if not (_is_dask(x0) or _is_dask(y0)):
            return flow(x0, y0, n_steps)
        import numpy as np
        from dask.array.gufunc import apply_gufunc

        # Empty starts of the same dtypes meet the function's own checks
        # (dtypes, n_steps) and compute nothing.
        x, y = (np.zeros(0, dtype=_dtype(v)) for v in (x0, y0))
        probe = flow(x, y, n_steps)
        return apply_gufunc(
            _Flow(n_steps), "(),()->(s,p)", x0, y0,
            output_dtypes=probe.dtype, output_sizes={"s": probe.shape[-2], "p": 2},
        )

    return spectral_flow
