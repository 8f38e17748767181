// What the loops of qor_numpy share: NumPy's loop arguments, strided access
// to their operands, and the guard that turns a loop's failure into a Python
// error. Each source that sees NumPy's headers includes this one first.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_API_VERSION
// process_core_dims_func is there from NumPy 2.1 on.
#define NPY_TARGET_VERSION NPY_2_1_API_VERSION
#include <numpy/ndarraytypes.h>

#include <cfenv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "runtime/failure.hpp"

namespace qor::numpy {

// ---------------------------------------------------------------------------
// Errors

// An error found inside a loop, raised as `type` once the loop has stopped.
struct LoopError {
  PyObject* type;
  std::string message;
};

// Sets the error from a thread that may or may not hold the interpreter lock
// (NumPy releases it around large loops).
inline void raise_in_loop(PyObject* type, const std::string& message) noexcept {
  const PyGILState_STATE state = PyGILState_Ensure();
  PyErr_SetString(type, message.c_str());
  PyGILState_Release(state);
}

// Runs a loop's work; anything it throws becomes a Python error and the loop's
// -1. None of the kernels can fail once NumPy has checked the shapes, so only
// a LoopError or an allocation is expected here.
//
// The floating-point flags of the calling thread are restored afterwards:
// those raised on workers never reach it, so without the restore NumPy would
// warn about an overflow or a NaN only when a batch happens to run inline.
// With it no loop ever leaves a flag, and no warning depends on the thread
// count.
template <class Work>
int guarded(const char* name, const Work& work) noexcept {
  std::fexcept_t flags;
  std::fegetexceptflag(&flags, FE_ALL_EXCEPT);
  struct Restore {
    const std::fexcept_t& flags;
    ~Restore() { std::fesetexceptflag(&flags, FE_ALL_EXCEPT); }
  } restore{flags};
  try {
    work();
    return 0;
  } catch (const LoopError& e) {
    raise_in_loop(e.type, e.message);
  } catch (const std::bad_alloc&) {
    raise_in_loop(PyExc_MemoryError, std::string(name) + ": out of memory for scratch space");
  } catch (const Failure& f) {
    raise_in_loop(PyExc_SystemError, std::string(name) + ": internal failure: " + f.message);
  } catch (...) {
    raise_in_loop(PyExc_SystemError, std::string(name) + ": unexpected internal error");
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Strided access

inline char* at_index(char* base, npy_intp step, std::size_t i) {
  return base + static_cast<npy_intp>(i) * step;
}

inline double load(const char* p) {
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store(char* p, double v) { std::memcpy(p, &v, sizeof v); }

// The bytes that `count` items of `size` bytes spaced `step` apart from p
// touch, as [lo, hi).
struct Extent {
  std::uintptr_t lo;
  std::uintptr_t hi;
};

inline Extent extent_of(const char* p, npy_intp step, std::size_t count, std::size_t size) {
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  if (count == 0) return {start, start};
  const npy_intp span = static_cast<npy_intp>(count - 1) * step;
  const std::uintptr_t first = span < 0 ? start - static_cast<std::uintptr_t>(-span) : start;
  const std::uintptr_t last = span < 0 ? start : start + static_cast<std::uintptr_t>(span);
  return {first, last + size};
}

inline bool overlaps(Extent a, Extent b) { return a.lo < b.hi && b.lo < a.hi; }

// Whether the elements of a batch depend on each other: an output that every
// element writes (stride 0, as in a reduction), or an output whose memory
// meets an input's other than element for element (as in an accumulation,
// whose inputs are the previous outputs). Operands are doubles at data[k]
// with batch stride strides[k]; the outputs follow the `nin` inputs.
inline bool elements_depend(char* const* data, const npy_intp* strides, std::size_t n, int nin,
                            int nargs) {
  if (n <= 1) return false;
  for (int j = nin; j < nargs; ++j) {
    if (strides[j] == 0) return true;
    const Extent out = extent_of(data[j], strides[j], n, sizeof(double));
    for (int k = 0; k < nin; ++k) {
      const bool same = data[k] == data[j] && strides[k] == strides[j];
      if (!same && overlaps(out, extent_of(data[k], strides[k], n, sizeof(double)))) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Loops. Arguments as NumPy passes them to a strided loop: data[k] is operand
// k's first element, dimensions[0] the batch length and dimensions[1..] the
// core dimensions, strides[k] operand k's batch stride and, for gufuncs, the
// core strides follow, operand by operand.

using LoopArgs = const npy_intp*;

// The loops defined in sources of their own.
int add_loop(PyArrayMethod_Context*, char* const* data, LoopArgs dimensions, LoopArgs strides,
             NpyAuxData*);

}  // namespace qor::numpy
