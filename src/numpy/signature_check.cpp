// geometric_product's call entry, which hands its first loop call the whole
// signature operand to check (see signature_check.hpp).
#include "numpy/signature_check.hpp"

#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "boundary/ref.hpp"
#include "numpy/overrides.hpp"

namespace qor::numpy {
namespace {

// ---------------------------------------------------------------------------
// geometric_product: the signature operand, for the first loop call

thread_local PyArrayObject* t_pending = nullptr;

// The pending signatures of one call; a call made while NumPy converts this
// call's operands (an __array__ that calls geometric_product) has its own,
// and this call's are put back after it.
class PendingScope {
 public:
  PendingScope() noexcept : outer_(std::exchange(t_pending, nullptr)) {}
  ~PendingScope() { t_pending = outer_; }
  PendingScope(const PendingScope&) = delete;
  PendingScope& operator=(const PendingScope&) = delete;

  void hold(Ref signatures) noexcept {
    held_ = std::move(signatures);
    t_pending = as_array(held_.get());
  }

 private:
  PyArrayObject* outer_;
  Ref held_;
};

// The axis of the signature operand that axes= makes its core axis, or -1
// when axes= is not of a form this reads (NumPy then says what is wrong).
int core_axis_from(PyObject* axes, int ndim) {
  if (!PyList_Check(axes) || PyList_GET_SIZE(axes) < 3) return -1;
  PyObject* item = PyList_GET_ITEM(axes, 2);
  if (PyTuple_Check(item)) {
    if (PyTuple_GET_SIZE(item) != 1) return -1;
    item = PyTuple_GET_ITEM(item, 0);
  }
  const Ref index = Ref::steal(PyNumber_Index(item));
  long axis = index ? PyLong_AsLong(index.get()) : -1;
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return -1;
  }
  if (axis < 0) axis += ndim;
  return axis >= 0 && axis < ndim ? static_cast<int>(axis) : -1;
}

// signatures with its core axis moved last.
Ref core_axis_last(PyArrayObject* signatures, int core) {
  const int ndim = PyArray_NDIM(signatures);
  if (core == ndim - 1) return Ref::borrow(reinterpret_cast<PyObject*>(signatures));
  std::vector<npy_intp> order;
  for (int axis = 0; axis < ndim; ++axis)
    if (axis != core) order.push_back(axis);
  order.push_back(core);
  PyArray_Dims permutation{order.data(), ndim};
  return Ref::steal(PyArray_Transpose(signatures, &permutation));
}

vectorcallfunc g_numpy_call = nullptr;

PyObject* geometric_product_call(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                                 PyObject* kwnames) noexcept {
  PendingScope scope;
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  // Too few operands: NumPy's error.
  if (nargs < 3) return g_numpy_call(callable, args, nargsf, kwnames);
  try {
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    // An override gets the call as it was made.
    for (Py_ssize_t k = 0; k < nargs; ++k) {
      const int found = overrides(args[k]);
      if (found < 0) return nullptr;
      if (found > 0) return g_numpy_call(callable, args, nargsf, kwnames);
    }
    PyObject* axes = nullptr;
    bool axis = false;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
      PyObject* value = args[nargs + k];
      if (named(keyword, "out")) {
        const int found = out_overrides(value);
        if (found < 0) return nullptr;
        if (found > 0) return g_numpy_call(callable, args, nargsf, kwnames);
      } else if (named(keyword, "axes")) {
        axes = value;
      } else if (named(keyword, "axis")) {
        axis = true;
      }
    }

    // The signature operand as the array NumPy would make of it; a Python
    // scalar is left to NumPy (it cannot have the core dimension).
    PyObject* given = args[2];
    if (PyLong_Check(given) || PyFloat_Check(given) || PyComplex_Check(given)) {
      return g_numpy_call(callable, args, nargsf, kwnames);
    }
    Ref converted;
    if (!PyArray_Check(given)) {
      converted = Ref::steal(PyArray_FromAny(given, nullptr, 0, 0, 0, nullptr));
      if (!converted) return nullptr;
    }
    PyArrayObject* const signatures = as_array(converted ? converted.get() : given);
    std::vector<PyObject*> substituted;
    PyObject* const* call_args = args;
    std::size_t call_nargsf = nargsf;
    if (converted) {
      substituted.assign(args, args + nargs + nkw);
      substituted[2] = converted.get();
      call_args = substituted.data();
      call_nargsf = static_cast<std::size_t>(nargs);
    }

    // One signature per pair (two axes or more): the first loop call checks
    // them all. axis= is refused by NumPy for this signature.
    const int ndim = PyArray_NDIM(signatures);
    if (ndim >= 2 && !axis) {
      const int core = axes != nullptr ? core_axis_from(axes, ndim) : ndim - 1;
      if (core >= 0) {
        Ref view = core_axis_last(signatures, core);
        if (!view) return nullptr;
        scope.hold(std::move(view));
      }
    }
    return g_numpy_call(callable, call_args, call_nargsf, kwnames);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// ---------------------------------------------------------------------------
// The whole check

template <class Entry>
void check_entry(std::size_t k, Entry v) {
  bool below = false;
  if constexpr (std::is_signed_v<Entry>) below = v < -128;
  if (below || v > 127) throw signature_out_of_range(k, v);
}

// Every pair's m entries of type T, read in place, as the cast to Entry
// gives them (NumPy's integer casts are C conversions).
template <class T, class Entry>
void scan(PyArrayObject* signatures, std::size_t m) {
  const int outer_axes = PyArray_NDIM(signatures) - 1;
  const npy_intp* shape = PyArray_DIMS(signatures);
  const npy_intp* strides = PyArray_STRIDES(signatures);
  const npy_intp core_stride = strides[outer_axes];
  const char* base = PyArray_BYTES(signatures);
  const auto pairs = static_cast<std::size_t>(PyArray_SIZE(signatures)) / m;
  std::vector<npy_intp> index(static_cast<std::size_t>(outer_axes), 0);
  for (std::size_t pair = 0; pair < pairs; ++pair) {
    npy_intp offset = 0;
    for (int axis = 0; axis < outer_axes; ++axis)
      offset += index[static_cast<std::size_t>(axis)] * strides[axis];
    for (std::size_t k = 0; k < m; ++k) {
      T v;
      std::memcpy(&v, base + offset + static_cast<npy_intp>(k) * core_stride, sizeof v);
      check_entry<Entry>(k, static_cast<Entry>(v));
    }
    for (int axis = outer_axes - 1; axis >= 0; --axis) {
      auto& i = index[static_cast<std::size_t>(axis)];
      if (++i < shape[axis]) break;
      i = 0;
    }
  }
}

// Signatures of any other dtype (floats under casting='unsafe', a swapped
// byte order): NumPy's own cast, made again under the interpreter lock (the
// loop may run without it). Should that cast fail, the loop's own checks of
// each part still stand.
template <class Entry>
void scan_cast(PyArrayObject* signatures, std::size_t m) {
  const PyGILState_STATE state = PyGILState_Ensure();
  std::exception_ptr failure;
  {
    PyArray_Descr* to = PyArray_DescrFromType(std::is_signed_v<Entry> ? NPY_INT64 : NPY_UINT64);
    // PyArray_CastToType steals the descriptor.
    const Ref cast = Ref::steal(to != nullptr ? PyArray_CastToType(signatures, to, 0) : nullptr);
    if (!cast) {
      PyErr_Clear();
    } else {
      try {
        scan<Entry, Entry>(as_array(cast.get()), m);
      } catch (...) {
        failure = std::current_exception();
      }
    }
  }
  PyGILState_Release(state);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

PyArrayObject* take_pending_signatures() noexcept { return std::exchange(t_pending, nullptr); }

template <class Entry>
void check_all_signatures(PyArrayObject* signatures, std::size_t m) {
  const int ndim = PyArray_NDIM(signatures);
  if (m == 0 || ndim < 1 || PyArray_DIM(signatures, ndim - 1) != static_cast<npy_intp>(m) ||
      PyArray_SIZE(signatures) == 0) {
    return;
  }
  if (PyArray_ISNOTSWAPPED(signatures)) {
    switch (PyArray_TYPE(signatures)) {
      case NPY_BOOL:
        return scan<npy_bool, Entry>(signatures, m);
      case NPY_BYTE:
        return scan<npy_byte, Entry>(signatures, m);
      case NPY_UBYTE:
        return scan<npy_ubyte, Entry>(signatures, m);
      case NPY_SHORT:
        return scan<npy_short, Entry>(signatures, m);
      case NPY_USHORT:
        return scan<npy_ushort, Entry>(signatures, m);
      case NPY_INT:
        return scan<npy_int, Entry>(signatures, m);
      case NPY_UINT:
        return scan<npy_uint, Entry>(signatures, m);
      case NPY_LONG:
        return scan<npy_long, Entry>(signatures, m);
      case NPY_ULONG:
        return scan<npy_ulong, Entry>(signatures, m);
      case NPY_LONGLONG:
        return scan<npy_longlong, Entry>(signatures, m);
      case NPY_ULONGLONG:
        return scan<npy_ulonglong, Entry>(signatures, m);
      default:
        break;
    }
  }
  scan_cast<Entry>(signatures, m);
}

template void check_all_signatures<std::int64_t>(PyArrayObject*, std::size_t);
template void check_all_signatures<std::uint64_t>(PyArrayObject*, std::size_t);

int check_signatures_before_products(PyObject* ufunc) {
  if (init_overrides() < 0) return -1;
  PyTypeObject* type = Py_TYPE(ufunc);
  // Every call of a ufunc goes through its vectorcall slot (tp_call is
  // PyVectorcall_Call), from Python and from NumPy's own dispatch alike.
  if (!PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL) || type->tp_vectorcall_offset <= 0 ||
      type->tp_call != &PyVectorcall_Call) {
    PyErr_SetString(PyExc_ImportError,
                    "qor_numpy: this NumPy's ufuncs take calls in a way the module does not know");
    return -1;
  }
  auto* slot = reinterpret_cast<vectorcallfunc*>(reinterpret_cast<char*>(ufunc) +
                                                 type->tp_vectorcall_offset);
  if (g_numpy_call == nullptr) g_numpy_call = *slot;
  *slot = &geometric_product_call;
  return 0;
}

}  // namespace qor::numpy
