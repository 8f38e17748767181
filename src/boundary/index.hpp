// An integer argument as the interpreter sees one: an int as it is, any other
// object through __index__. Each boundary then reads the value into its own
// range with its own errors (a count of steps, say).
#pragma once

#include <Python.h>

#include "boundary/ref.hpp"

namespace qor {

// A new reference to obj as an int; null with the interpreter's error set when
// obj is no integer.
inline Ref index_of(PyObject* obj) {
  // An exact int is its own index; PyNumber_Index would make a copy of a
  // subclass's value, so only exact ints are taken as they are.
  if (PyLong_CheckExact(obj)) return Ref::borrow(obj);
  return Ref::steal(PyNumber_Index(obj));
}

}  // namespace qor
