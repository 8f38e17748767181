// Binding a fast call's arguments to a function's parameters.
#pragma once

#include <Python.h>

#include <cstddef>

namespace qor {

// The argument description of one function: every parameter is
// positional-or-keyword and required.
struct ParamList {
  const char* function;
  const char* const* names;
  std::size_t count;
  PyObject** interned;  // the names as interned str, made at module init
};

// Interns the parameter names so that keywords usually match by pointer.
void intern_names(const ParamList& params);

// Fills slots[0..count) with borrowed references; throws a PyError
// (TypeError) for a malformed call.
void bind(const ParamList& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** slots);

}  // namespace qor
