// The registry of qor_numpy's ufuncs. The module's ufuncs have no legacy type
// table: each has its exact float64 loops and one promoter, registered for
// every combination of dtypes, which picks the loop for any other input; NumPy
// then casts the operands under the call's casting rule.
#define QOR_NUMPY_IMPORTS_API  // NumPy's C API tables live in this source
#include "numpy/registry.hpp"

#include <numpy/arrayobject.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace qor::numpy {
namespace {

// The DType of a builtin type number.
Ref dtype_of(int type_num) {
  const Ref descr = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type_num)));
  if (!descr) return {};
  return Ref::borrow(
      reinterpret_cast<PyObject*>(NPY_DTYPE(reinterpret_cast<PyArray_Descr*>(descr.get()))));
}

DTypes g_dtypes{};

// Registers `promoter` for every combination of DTypes: the ufunc's exact
// loops are found first, the promoter serves everything else.
int add_promoter(PyObject* ufunc, int nargs, PyArrayMethod_PromoterFunction* promoter) {
  const Ref dtypes = Ref::steal(PyTuple_New(nargs));
  if (!dtypes) return -1;
  PyObject* const any = reinterpret_cast<PyObject*>(&PyArrayDescr_Type);
  // The tuple steals each item's reference.
  for (int k = 0; k < nargs; ++k) PyTuple_SET_ITEM(dtypes.get(), k, Ref::borrow(any).release());
  const Ref capsule = Ref::steal(
      PyCapsule_New(reinterpret_cast<void*>(promoter), "numpy._ufunc_promoter", nullptr));
  if (!capsule) return -1;
  // Takes references of its own to both.
  return PyUFunc_AddPromoter(ufunc, dtypes.get(), capsule.get());
}

}  // namespace

bool import_numpy() {
  if (PyArray_ImportNumPyAPI() < 0) return false;
  if (PyUFunc_ImportUFuncAPI() < 0) return false;
  if (g_dtypes.float64 == nullptr) {
    std::array dtypes = {dtype_of(NPY_DOUBLE), dtype_of(NPY_FLOAT),  dtype_of(NPY_INT8),
                         dtype_of(NPY_INT64),  dtype_of(NPY_UINT64), dtype_of(NPY_BOOL)};
    if (std::ranges::any_of(dtypes, [](const Ref& dtype) { return !dtype; })) return false;
    const auto keep = [](Ref& dtype) {
      return reinterpret_cast<PyArray_DTypeMeta*>(dtype.release());
    };
    g_dtypes = {keep(dtypes[0]), keep(dtypes[1]), keep(dtypes[2]),
                keep(dtypes[3]), keep(dtypes[4]), keep(dtypes[5])};
  }
  return true;
}

const DTypes& loop_dtypes() noexcept { return g_dtypes; }

Ref make_ufunc(const UfuncDef& def) {
  const int nargs = def.nin + def.nout;
  Ref ufunc = Ref::steal(PyUFunc_FromFuncAndDataAndSignature(nullptr, def.data, nullptr, 0, def.nin,
                                                             def.nout, PyUFunc_None, def.name,
                                                             def.doc, 0, def.signature));
  if (!ufunc) return {};
  if (def.core_dims != nullptr)
    reinterpret_cast<PyUFuncObject*>(ufunc.get())->process_core_dims_func = def.core_dims;

  for (const LoopDef& loop : def.loops) {
    std::array<PyArray_DTypeMeta*, 4> dtypes{};
    for (int k = 0; k < nargs; ++k) {
      const int type = loop.types[static_cast<std::size_t>(k)];
      dtypes[static_cast<std::size_t>(k)] = type == NPY_DOUBLE  ? g_dtypes.float64
                                            : type == NPY_FLOAT ? g_dtypes.float32
                                            : type == NPY_INT8  ? g_dtypes.int8
                                            : type == NPY_INT64 ? g_dtypes.int64
                                                                : g_dtypes.uint64;
    }
    PyType_Slot slots[] = {
        {NPY_METH_strided_loop, reinterpret_cast<void*>(loop.loop)},
        {0, nullptr},
    };
    PyArrayMethod_Spec method = {
        def.name,
        def.nin,
        def.nout,
        NPY_NO_CASTING,
        // The loops leave the caller's floating-point flags as they found
        // them (guarded), so there is nothing for NumPy to look at, unless
        // the ufunc passes its elements' flags on.
        def.floating_point_errors ? NPY_ARRAYMETHOD_FLAGS{} : NPY_METH_NO_FLOATINGPOINT_ERRORS,
        dtypes.data(),
        slots,
    };
    if (PyUFunc_AddLoopFromSpec(ufunc.get(), &method) < 0) return {};
  }
  if (add_promoter(ufunc.get(), nargs, def.promoter) < 0) return {};
  if (def.calls != nullptr && def.calls(ufunc.get()) < 0) return {};
  return ufunc;
}

}  // namespace qor::numpy
