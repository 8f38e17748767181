// The reductions of add on ints and bools, in float64, where NumPy offers no
// hook of its own.
//
// NumPy gives reductions of ints and bools by a ufunc named "add" an
// int64 (uintp) loop and result, which add does not have; add.reduce,
// add.accumulate and add.reduceat, as attributes of the ufunc itself, ask
// for float64 instead, the dtype a call casts them to.
#pragma once

#include "numpy/loop.hpp"

namespace qor::numpy {

// Makes ufunc.reduce, .accumulate and .reduceat of add cast ints and bools
// to float64 (where NumPy's ufuncs take attributes of their own: NumPy 2.2
// on); -1 with an exception set. (It runs once NumPy's C API is imported:
// registry.hpp.)
int reduce_ints_as_float64(PyObject* ufunc);

}  // namespace qor::numpy
