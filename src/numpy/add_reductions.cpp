// add.reduce, .accumulate and .reduceat on ints and bools, in float64 (see
// add_reductions.hpp).
#include "numpy/add_reductions.hpp"

#include <numpy/arrayobject.h>

#include <new>
#include <vector>

#include "boundary/ref.hpp"
#include "numpy/overrides.hpp"

namespace qor::numpy {
namespace {

// The ufunc's own methods, bound to it, held for the life of the process.
enum Method { kReduce, kAccumulate, kReduceat, kMethods };
PyObject* g_methods[kMethods] = {};
// Their docstrings, whose text the replacements show.
PyObject* g_docs[kMethods] = {};

bool no_out(PyObject* out) {
  return out == nullptr || out == Py_None ||
         (PyTuple_Check(out) && PyTuple_GET_SIZE(out) == 1 && PyTuple_GET_ITEM(out, 0) == Py_None);
}

// The method with its positions of dtype and out (reduceat takes indices
// second). Where NumPy would pick its int loop (no dtype=, no out=, an int
// or bool array), the call names dtype=float64.
template <Method kMethod, Py_ssize_t kDtype, Py_ssize_t kOut>
PyObject* float64_reduction(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
  PyObject* const method = g_methods[kMethod];
  const auto as_given = [&] { return PyObject_Vectorcall(method, args, nargs, kwnames); };
  try {
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* array = nargs > 0 ? args[0] : nullptr;
    PyObject* dtype = nargs > kDtype ? args[kDtype] : nullptr;
    PyObject* out = nargs > kOut ? args[kOut] : nullptr;
    Py_ssize_t array_at = nargs > 0 ? 0 : -1;
    Py_ssize_t dtype_at = nargs > kDtype ? kDtype : -1;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
      if (named(keyword, "array")) {
        array = args[nargs + k];
        array_at = nargs + k;
      } else if (named(keyword, "dtype")) {
        dtype = args[nargs + k];
        dtype_at = nargs + k;
      } else if (named(keyword, "out")) {
        out = args[nargs + k];
      }
    }
    if (array == nullptr || (dtype != nullptr && dtype != Py_None) || !no_out(out))
      return as_given();
    const int found = overrides(array);
    if (found < 0) return nullptr;
    if (found > 0) return as_given();

    Ref converted;
    if (!PyArray_Check(array)) {
      converted = Ref::steal(PyArray_FromAny(array, nullptr, 0, 0, 0, nullptr));
      if (!converted) return nullptr;
    }
    PyArrayObject* const values = as_array(converted ? converted.get() : array);
    const bool ints = PyArray_ISBOOL(values) || PyArray_ISINTEGER(values);
    if (!ints && !converted) return as_given();

    std::vector<PyObject*> call(args, args + nargs + nkw);
    if (converted) call[static_cast<std::size_t>(array_at)] = converted.get();
    Ref float64;
    Ref keywords = Ref::borrow(kwnames);
    if (ints) {
      float64 = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_DOUBLE)));
      if (!float64) return nullptr;
      if (dtype_at >= 0) {
        call[static_cast<std::size_t>(dtype_at)] = float64.get();
      } else {
        // dtype= appended to the keywords.
        keywords = Ref::steal(PyTuple_New(nkw + 1));
        if (!keywords) return nullptr;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
          PyTuple_SET_ITEM(keywords.get(), k, Ref::borrow(PyTuple_GET_ITEM(kwnames, k)).release());
        }
        PyObject* name = PyUnicode_InternFromString("dtype");
        if (name == nullptr) return nullptr;
        PyTuple_SET_ITEM(keywords.get(), nkw, name);
        call.push_back(float64.get());
      }
    }
    return PyObject_Vectorcall(method, call.data(), nargs, keywords.get());
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

template <auto Function>
PyCFunction as_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

// Each keeps the docstring of the method it stands for (set when installed).
PyMethodDef g_reductions[kMethods] = {
    {"reduce", as_method<&float64_reduction<kReduce, 2, 3>>(), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"accumulate", as_method<&float64_reduction<kAccumulate, 2, 3>>(),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"reduceat", as_method<&float64_reduction<kReduceat, 3, 4>>(), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
};

}  // namespace

int reduce_ints_as_float64(PyObject* ufunc) {
  if (init_overrides() < 0) return -1;
  // Ufuncs take attributes of their own from NumPy 2.2 on; before, the
  // reductions keep NumPy's choice (and refuse ints).
  const Ref attributes = Ref::steal(PyObject_GetAttrString(ufunc, "__dict__"));
  if (!attributes) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  for (int k = 0; k < kMethods; ++k) {
    PyMethodDef& def = g_reductions[k];
    if (g_methods[k] == nullptr) {
      Ref method = Ref::steal(PyObject_GetAttrString(ufunc, def.ml_name));
      if (!method) return -1;
      Ref doc = Ref::steal(PyObject_GetAttrString(method.get(), "__doc__"));
      if (!doc) return -1;
      if (PyUnicode_Check(doc.get())) {
        // The text lives as long as the string, which is kept.
        def.ml_doc = PyUnicode_AsUTF8(doc.get());
        if (def.ml_doc == nullptr) return -1;
      }
      g_docs[k] = doc.release();
      g_methods[k] = method.release();
    }
    // The instance attribute comes before the type's method.
    const Ref own = Ref::steal(PyCFunction_New(&def, ufunc));
    if (!own || PyObject_SetAttrString(ufunc, def.ml_name, own.get()) < 0) return -1;
  }
  return 0;
}

}  // namespace qor::numpy
