// What the loops of qor_numpy share: NumPy's headers and loop arguments, and
// the guard that turns a loop's failure into a Python error. Each source that
// sees NumPy's headers includes this one first.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_API_VERSION
// process_core_dims_func is there from NumPy 2.1 on.
#define NPY_TARGET_VERSION NPY_2_1_API_VERSION
// NumPy's C API tables are one pair for all sources of qor_numpy; the
// registry (registry.cpp) defines and imports them.
#define PY_ARRAY_UNIQUE_SYMBOL qor_numpy_array_api
#define PY_UFUNC_UNIQUE_SYMBOL qor_numpy_ufunc_api
#ifndef QOR_NUMPY_IMPORTS_API
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#endif
#include <numpy/ndarraytypes.h>

#include <atomic>
#include <cfenv>
#include <cstring>
#include <new>
#include <string>

#include "boundary/error.hpp"
#include "runtime/failure.hpp"

namespace qor::numpy {

// Sets the error from a thread that may or may not hold the interpreter lock
// (NumPy releases it around large loops).
inline void raise_in_loop(PyObject* type, const std::string& message) noexcept {
  const PyGILState_STATE state = PyGILState_Ensure();
  PyErr_SetString(type, message.c_str());
  PyGILState_Release(state);
}

// Runs a loop's work; anything it throws becomes a Python error and the loop's
// -1. None of the kernels can fail once NumPy has checked the shapes, so only
// an ErrorValue or an allocation is expected here.
//
// The floating-point flags of the calling thread are restored afterwards:
// those raised on workers never reach it, so without the restore NumPy would
// warn about an overflow or a NaN only when a batch happens to run inline.
// With it no loop ever leaves a flag, and no warning depends on the thread
// count. Writing the flags back costs far more than reading them (it reloads
// the whole x87 environment), so a loop whose flags read back as they were
// saved, as almost every loop's, skips it: writing back what is already there
// changes nothing.
template <class Work>
int guarded(const char* name, const Work& work) noexcept {
  std::fexcept_t flags;
  std::fegetexceptflag(&flags, FE_ALL_EXCEPT);
  struct Restore {
    const std::fexcept_t& flags;
    ~Restore() {
      std::fexcept_t now;
      std::fegetexceptflag(&now, FE_ALL_EXCEPT);
      if (std::memcmp(&now, &flags, sizeof now) != 0) std::fesetexceptflag(&flags, FE_ALL_EXCEPT);
    }
  } restore{flags};
  const bool done = guard_entry(work, [name]() noexcept {
    try {
      throw;
    } catch (const ErrorValue& e) {
      raise_in_loop(e.type, e.message);
    } catch (const std::bad_alloc&) {
      raise_in_loop(PyExc_MemoryError, std::string(name) + ": out of memory for scratch space");
    } catch (const Failure& f) {
      raise_in_loop(PyExc_SystemError, std::string(name) + ": internal failure: " + f.message);
    } catch (...) {
      raise_in_loop(PyExc_SystemError, std::string(name) + ": unexpected internal error");
    }
  });
  return done ? 0 : -1;
}

// The flags a batch's elements raise, for NumPy to report as it does its own loops'
// (np.errstate): each piece's, on whichever thread ran it, gathered, then raised on the caller's
// thread once `guarded` has restored the caller's own. Inexact NumPy never reports.
class ElementFlags {
 public:
  static constexpr int kReported = FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW | FE_UNDERFLOW;

  // One piece of the batch, its flags kept.
  template <class Piece>
  void run(const Piece& piece) {
    std::feclearexcept(kReported);
    piece();
    if (const int now = std::fetestexcept(kReported); now != 0)
      raised_.fetch_or(now, std::memory_order_relaxed);
  }
  // The status `guarded` returned; where the loop succeeded, the gathered flags raised.
  int raise_after(int status) const noexcept {
    if (const int now = raised_.load(); status == 0 && now != 0) std::feraiseexcept(now);
    return status;
  }

 private:
  std::atomic<int> raised_{0};
};

// ---------------------------------------------------------------------------
// Loops. Arguments as NumPy passes them to a strided loop: data[k] is operand
// k's first element, dimensions[0] the batch length and dimensions[1..] the
// core dimensions, strides[k] operand k's batch stride and, for gufuncs, the
// core strides follow, operand by operand.

using LoopArgs = const npy_intp*;

}  // namespace qor::numpy
