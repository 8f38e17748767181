// NumPy's rule for handing a ufunc call to an operand's __array_ufunc__
// instead of computing it, as a call entry that runs before NumPy's own needs
// it (signature_check.hpp, add_reductions.hpp).
#pragma once

#include "numpy/loop.hpp"

namespace qor::numpy {

// Looks up ndarray.__array_ufunc__ once for the process; -1 with an exception
// set. Every other function here needs it done.
int init_overrides();

// 1 when NumPy would hand the call to obj's __array_ufunc__, 0 when not, -1
// with an exception set.
int overrides(PyObject* obj);

// The same for an out= value: one array, a tuple of them, or None.
int out_overrides(PyObject* out);

// Whether a keyword is `name`.
bool named(PyObject* keyword, const char* name);

inline PyArrayObject* as_array(PyObject* p) { return reinterpret_cast<PyArrayObject*>(p); }

}  // namespace qor::numpy
