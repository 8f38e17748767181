// The registry of qor_numpy's ufuncs: NumPy's C API and the DTypes of the
// loops, the promoter, and a ufunc made from its definition.
#pragma once

#include "numpy/loop.hpp"

#include <numpy/dtype_api.h>
#include <numpy/ufuncobject.h>

#include <array>
#include <span>

#include "boundary/ref.hpp"

namespace qor::numpy {

// One loop of a ufunc: its strided loop and the NumPy type numbers of its
// operands, inputs then outputs.
struct LoopDef {
  PyArrayMethod_StridedLoop* loop;
  std::array<int, 4> types;
};

// A ufunc (or gufunc) of the module, with everything NumPy needs to make it.
struct UfuncDef {
  const char* name;
  const char* doc;
  int nin;
  int nout;
  const char* signature = nullptr;  // a gufunc's core signature; none for a plain ufunc
  std::span<const LoopDef> loops;
  PyUFunc_ProcessCoreDimsFunc* core_dims = nullptr;  // a check of the core dimensions, if any
  PyArrayMethod_PromoterFunction* promoter;
  // What a loop finds through the ufunc's data pointer (a compact gufunc's
  // plan); the array must live as long as the ufunc.
  void** data = nullptr;
  // What the module adds to the ufunc's calls where NumPy has no hook
  // (signature_check.hpp, add_reductions.hpp), set up once the ufunc exists;
  // -1 with the interpreter's error set.
  int (*calls)(PyObject* ufunc) = nullptr;
  // Whether its loops leave the flags their elements raised for NumPy to report (under
  // np.errstate), as NumPy's own arithmetic does; otherwise no loop leaves a flag.
  bool floating_point_errors = false;
};

// The DTypes of the loops: references held for the life of the process, never
// released (the interpreter may be gone by the time static objects are
// destroyed).
struct DTypes {
  PyArray_DTypeMeta* float64;
  PyArray_DTypeMeta* float32;
  PyArray_DTypeMeta* int8;
  PyArray_DTypeMeta* int64;
  PyArray_DTypeMeta* uint64;
  PyArray_DTypeMeta* boolean;
};
// Set by import_numpy.
const DTypes& loop_dtypes() noexcept;

// Imports NumPy's C API and takes the DTypes of the loops, once per process;
// false with the interpreter's error set when either cannot be had.
bool import_numpy();

// Promotion: every operand a dtype fixes (dtype=, signature=) keeps it; every
// other operand but a signature is float64, so NumPy casts to it under the
// call's casting rule (same_kind by default: float32 and integers in, complex
// refused). A signature operand keeps int8 (and bool, which casts to it
// safely) and uint64, which have loops of their own; any other dtype goes to
// the int64 loop, to which the other integers cast safely. kSignatureOperand
// is -1 for a ufunc without a signature.
template <int kNargs, int kSignatureOperand>
int promote(PyObject*, PyArray_DTypeMeta* const op_dtypes[], PyArray_DTypeMeta* const fixed[],
            PyArray_DTypeMeta* new_op_dtypes[]) {
  for (int k = 0; k < kNargs; ++k) {
    const DTypes& known = loop_dtypes();
    PyArray_DTypeMeta* chosen = known.float64;
    if (fixed[k] != nullptr) {
      chosen = fixed[k];
    } else if (k == kSignatureOperand) {
      const PyArray_DTypeMeta* given = op_dtypes[k];
      chosen = given == known.int8 || given == known.boolean ? known.int8
               : given == known.uint64                       ? known.uint64
                                                             : known.int64;
    }
    // NumPy owns the references it is handed.
    new_op_dtypes[k] = reinterpret_cast<PyArray_DTypeMeta*>(
        Ref::borrow(reinterpret_cast<PyObject*>(chosen)).release());
  }
  return 0;
}

// Promotion of a ufunc with float64 and float32 loops (a compact gufunc's): float32 where every
// operand given (and every dtype fixed) is float32, so float32 is computed in float32; otherwise
// float64 for all, as promote does (a ufunc without a signature operand).
template <int kNargs>
int promote_float32(PyObject* ufunc, PyArray_DTypeMeta* const op_dtypes[],
                    PyArray_DTypeMeta* const fixed[], PyArray_DTypeMeta* new_op_dtypes[]) {
  const DTypes& known = loop_dtypes();
  bool single = true;
  for (int k = 0; k < kNargs; ++k) {
    const PyArray_DTypeMeta* given = fixed[k] != nullptr ? fixed[k] : op_dtypes[k];
    if (given != nullptr && given != known.float32) single = false;
  }
  if (!single) return promote<kNargs, -1>(ufunc, op_dtypes, fixed, new_op_dtypes);
  for (int k = 0; k < kNargs; ++k) {
    new_op_dtypes[k] = reinterpret_cast<PyArray_DTypeMeta*>(
        Ref::borrow(reinterpret_cast<PyObject*>(known.float32)).release());
  }
  return 0;
}

// The ufunc of `def`, its loops added and its promoter registered; null with
// the interpreter's error set when it cannot be made.
Ref make_ufunc(const UfuncDef& def);

}  // namespace qor::numpy
