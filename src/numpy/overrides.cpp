// NumPy's rule for handing a ufunc call to an operand's __array_ufunc__, for
// the call entries that run before NumPy's own (signature_check.cpp,
// add_reductions.cpp).
#include "numpy/overrides.hpp"

#include <numpy/arrayobject.h>

#include "boundary/ref.hpp"

namespace qor::numpy {
namespace {

// ndarray.__array_ufunc__ and its name, held for the life of the process.
PyObject* g_ndarray_array_ufunc = nullptr;
PyObject* g_array_ufunc_name = nullptr;

}  // namespace

// NumPy's rule: the attribute of obj's type, unless it is ndarray's; the exact
// builtin types and NumPy scalars have none.
int overrides(PyObject* obj) {
  if (PyArray_CheckExact(obj) || PyArray_CheckAnyScalarExact(obj) || obj == Py_None ||
      PyBool_Check(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) ||
      PyComplex_CheckExact(obj) || PyList_CheckExact(obj) || PyTuple_CheckExact(obj) ||
      PyUnicode_CheckExact(obj) || PyBytes_CheckExact(obj)) {
    return 0;
  }
  const Ref found =
      Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), g_array_ufunc_name));
  if (!found) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  return found.get() != g_ndarray_array_ufunc ? 1 : 0;
}

int out_overrides(PyObject* out) {
  if (!PyTuple_Check(out)) return overrides(out);
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(out); ++k) {
    const int found = overrides(PyTuple_GET_ITEM(out, k));
    if (found != 0) return found;
  }
  return 0;
}

bool named(PyObject* keyword, const char* name) {
  return PyUnicode_CompareWithASCIIString(keyword, name) == 0;
}

int init_overrides() {
  if (g_array_ufunc_name != nullptr) return 0;
  Ref name = Ref::steal(PyUnicode_InternFromString("__array_ufunc__"));
  if (!name) return -1;
  Ref method = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyArray_Type), name.get()));
  if (!method) return -1;
  g_array_ufunc_name = name.release();
  g_ndarray_array_ufunc = method.release();
  return 0;
}

}  // namespace qor::numpy
