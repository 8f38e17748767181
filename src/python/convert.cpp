#include "python/convert.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "boundary/index.hpp"

namespace qor {
namespace {

constexpr const char* str_refusal = "a str cannot be extracted into a vector of numbers";

// A length hint only sizes the first reservation; a lying __len__ must not
// make the module ask for absurd memory. Lists and tuples report their true
// size and are reserved exactly.
constexpr std::size_t max_hinted_reservation = std::size_t{1} << 16;

[[noreturn]] void refuse_type(PyObject* obj, const char* target) {
  throw_lazy(PyExc_TypeError,
             "'" + type_name(Py_TYPE(obj)) + "' object cannot be converted to '" + target + "'");
}

// Convert-sequence: str refusal, sequence check, reservation from the length
// hint, then every item in iteration order through `item`.
template <class Reserve, class Item>
void for_each_item(PyObject* seq, Reserve&& reserve, Item&& item) {
  // A str is a sequence, but never one of numbers.
  if (PyUnicode_Check(seq)) throw_lazy(PyExc_TypeError, str_refusal);
  if (!PySequence_Check(seq)) refuse_type(seq, "Sequence");

  // Exact lists and tuples are read by index, re-reading the size each step:
  // the very items, in the very order, that their iterators would give, even
  // when an item's conversion runs Python code that changes the list.
  if (PyList_CheckExact(seq)) {
    reserve(static_cast<std::size_t>(PyList_GET_SIZE(seq)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
#ifdef Py_GIL_DISABLED
      // Another thread may replace or drop the item between the read of the
      // slot and the new reference: the list hands out a strong reference
      // safely, and a list that shrank meanwhile ends here, as its iterator would.
      Ref held = Ref::steal(PyList_GetItemRef(seq, i));
      if (!held) {
        if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw_pending();
        PyErr_Clear();
        return;
      }
#else
      Ref held = Ref::borrow(PyList_GET_ITEM(seq, i));
#endif
      item(held.get());
    }
    return;
  }
  if (PyTuple_CheckExact(seq)) {
    const Py_ssize_t n = PyTuple_GET_SIZE(seq);
    reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) item(PyTuple_GET_ITEM(seq, i));
    return;
  }

  Py_ssize_t hint = PySequence_Size(seq);
  if (hint < 0) {
    PyErr_Clear();  // the hint is optional; iteration decides
    hint = 0;
  }
  reserve(std::min(static_cast<std::size_t>(hint), max_hinted_reservation));
  Ref iter = Ref::steal(PyObject_GetIter(seq));
  if (!iter) throw_pending();
  for (;;) {
    Ref next = Ref::steal(PyIter_Next(iter.get()));
    if (!next) {
      if (PyErr_Occurred()) throw_pending();
      return;
    }
    item(next.get());
  }
}

// Buffer reads: exact float64 NumPy arrays, array.array('d') and memoryviews
// of doubles give the very doubles their iteration would, so they are read
// straight from their buffers. Everything else, subclasses included, iterates.

// Whether obj's type is exactly `module.attr` as that module defines it. The
// name test is cheap; the identity test guards against a look-alike type.
bool is_exact_type(PyObject* obj, const char* qualified, const char* module, const char* attr,
                   std::atomic<PyObject*>& cache) {
  if (std::strcmp(Py_TYPE(obj)->tp_name, qualified) != 0) return false;
  PyObject* known = cache.load(std::memory_order_acquire);
  if (known == nullptr) {
    Ref name = Ref::steal(PyUnicode_FromString(module));
    if (!name) fail_after_interpreter_error();
    Ref mod = Ref::steal(PyImport_GetModule(name.get()));
    if (!mod) {
      PyErr_Clear();
      return false;
    }
    Ref type = Ref::steal(PyObject_GetAttrString(mod.get(), attr));
    if (!type || !PyType_Check(type.get())) {
      PyErr_Clear();
      return false;
    }
    // Kept for the process, like the module itself; of two threads looking it
    // up at once (no interpreter lock), the first to store it keeps it.
    if (cache.compare_exchange_strong(known, type.get(), std::memory_order_acq_rel)) {
      known = type.release();
    }
  }
  return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == known;
}

std::atomic<PyObject*> ndarray_type{nullptr};
std::atomic<PyObject*> array_type{nullptr};

// A buffer view, released on every way out.
class BufferView {
 public:
  explicit BufferView(PyObject* obj) {
    ok_ = PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) == 0;
    if (!ok_) PyErr_Clear();  // no usable buffer: the iterating path decides
  }
  ~BufferView() {
    if (ok_) PyBuffer_Release(&view_);
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;

  // Native-order doubles in `ndim` dimensions.
  bool holds_doubles(int ndim) const {
    return ok_ && view_.ndim == ndim && view_.itemsize == sizeof(double) &&
           view_.format != nullptr && std::strcmp(view_.format, "d") == 0;
  }
  Py_ssize_t shape(int d) const { return view_.shape[d]; }
  // Whether the last dimension is packed doubles (bytes equal to the values),
  // so that a row can be copied whole.
  bool contiguous_rows() const { return view_.strides[view_.ndim - 1] == sizeof(double); }
  const char* row(Py_ssize_t i) const {
    // Bytes, not doubles: a buffer need not keep its doubles aligned.
    return static_cast<const char*>(view_.buf) + (view_.ndim == 2 ? i * view_.strides[0] : 0);
  }
  double at(Py_ssize_t i) const {
    return load(static_cast<const char*>(view_.buf) + i * view_.strides[0]);
  }
  double at(Py_ssize_t i, Py_ssize_t j) const {
    return load(static_cast<const char*>(view_.buf) + i * view_.strides[0] + j * view_.strides[1]);
  }

 private:
  static double load(const char* p) {
    double v;
    std::memcpy(&v, p, sizeof v);  // strides need not keep doubles aligned
    return v;
  }
  Py_buffer view_{};
  bool ok_ = false;
};

// Which containers may be read as a buffer of `ndim` dimensions: iterating a
// memoryview or array.array is only one-dimensional.
bool buffer_candidate(PyObject* obj, int ndim) {
  if (is_exact_type(obj, "numpy.ndarray", "numpy", "ndarray", ndarray_type)) return true;
  if (ndim != 1) return false;
  // memoryview cannot be subclassed, so its check is exact.
  return PyMemoryView_Check(obj) || is_exact_type(obj, "array.array", "array", "array", array_type);
}

// Appends n packed doubles starting at `bytes` to out, without first filling
// the new room with zeros.
void append_doubles(std::vector<double>& out, const char* bytes, std::size_t n) {
  if (n == 0) return;
  if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(double) == 0) {
    const auto* first = reinterpret_cast<const double*>(bytes);
    out.insert(out.end(), first, first + n);
  } else {
    // Unaligned doubles may only be read as bytes.
    const std::size_t base = out.size();
    out.resize(base + n);
    std::memcpy(out.data() + base, bytes, n * sizeof(double));
  }
}

// Appends a one-dimensional buffer's doubles to out.
bool read_buffer(PyObject* obj, std::vector<double>& out) {
  if (!buffer_candidate(obj, 1)) return false;
  const BufferView view(obj);
  if (!view.holds_doubles(1)) return false;
  const Py_ssize_t n = view.shape(0);
  if (view.contiguous_rows()) {
    append_doubles(out, view.row(0), static_cast<std::size_t>(n));
  } else {
    out.reserve(out.size() + static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(view.at(i));
  }
  return true;
}

bool read_buffer(PyObject* obj, Vectors& out) {
  if (!buffer_candidate(obj, 2)) return false;
  const BufferView view(obj);
  if (!view.holds_doubles(2)) return false;
  const Py_ssize_t rows = view.shape(0);
  const Py_ssize_t cols = view.shape(1);
  out.reserve_vectors(static_cast<std::size_t>(rows));
  out.reserve_values(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  std::vector<double>& values = out.values();
  for (Py_ssize_t i = 0; i < rows; ++i) {
    if (view.contiguous_rows()) {
      append_doubles(values, view.row(i), static_cast<std::size_t>(cols));
    } else {
      for (Py_ssize_t j = 0; j < cols; ++j) out.push_value(view.at(i, j));
    }
    out.close_vector();
  }
  return true;
}

double to_double(PyObject* obj) {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  const double v = PyFloat_AsDouble(obj);
  // -1.0 is also an ordinary value; only a pending error makes it a failure.
  if (v == -1.0 && PyErr_Occurred()) throw_pending();
  return v;
}

std::int8_t to_small_int(PyObject* obj) {
  const long v = PyLong_AsLong(obj);
  if (v == -1 && PyErr_Occurred()) throw_pending();
  if (v < std::numeric_limits<std::int8_t>::min() || v > std::numeric_limits<std::int8_t>::max()) {
    throw_lazy(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<std::int8_t>(v);
}

Pair to_pair(PyObject* obj) {
  if (!PyTuple_Check(obj)) refuse_type(obj, "PyTuple");
  const Py_ssize_t m = PyTuple_GET_SIZE(obj);
  if (m != 2) {
    throw_lazy(PyExc_ValueError,
               "expected tuple of length 2, but got tuple of length " + std::to_string(m));
  }
  const double x = to_double(PyTuple_GET_ITEM(obj, 0));
  const double y = to_double(PyTuple_GET_ITEM(obj, 1));
  return {x, y};
}

Ref new_float(double v) {
  Ref f = Ref::steal(PyFloat_FromDouble(v));
  if (!f) fail_after_interpreter_error();
  return f;
}

}  // namespace

double From<double>::convert(PyObject* obj) { return to_double(obj); }

Count From<Count>::convert(PyObject* obj) {
  const Ref index = index_of(obj);
  if (!index) throw_pending();
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // 2^64 - 1 is also an ordinary count; only a pending error makes it fail.
  if (v == std::numeric_limits<unsigned long long>::max() && PyErr_Occurred()) throw_pending();
  return Count{v};
}

FloatVec From<FloatVec>::convert(PyObject* obj) {
  FloatVec out;
  if (read_buffer(obj, out)) return out;
  for_each_item(
      obj, [&](std::size_t n) { out.reserve(n); },
      [&](PyObject* item) { out.push_back(to_double(item)); });
  return out;
}

Vectors From<Vectors>::convert(PyObject* obj) {
  Vectors out;
  if (read_buffer(obj, out)) return out;
  for_each_item(
      obj, [&](std::size_t n) { out.reserve_vectors(n); },
      [&](PyObject* inner) {
        if (read_buffer(inner, out.values())) {
          out.close_vector();
          return;
        }
        for_each_item(
            inner,
            [&](std::size_t n) {
              if (out.values().capacity() - out.values().size() < n) {
                // Grow geometrically, as push_back would, so that a batch of
                // many short vectors is not reallocated once per vector.
                out.reserve_values(std::max(out.values().size() + n, 2 * out.values().capacity()));
              }
            },
            [&](PyObject* item) { out.push_value(to_double(item)); });
        out.close_vector();
      });
  return out;
}

Pairs From<Pairs>::convert(PyObject* obj) {
  Pairs out;
  for_each_item(
      obj, [&](std::size_t n) { out.reserve(n); },
      [&](PyObject* item) { out.push_back(to_pair(item)); });
  return out;
}

Signature From<Signature>::convert(PyObject* obj) {
  Signature out;
  for_each_item(
      obj, [&](std::size_t n) { out.reserve(n); },
      [&](PyObject* item) { out.push_back(to_small_int(item)); });
  return out;
}

Pending name_the_error(const char* param, Pending error) {
  // Only an exact TypeError is named; subclasses and other types pass as they are.
  if (error.type() != PyExc_TypeError) return error;
  const std::string prefix = std::string("argument '") + param + "': ";
  if (error.kind() != Pending::Kind::fetched)
    return Pending::lazy(PyExc_TypeError, prefix + error.message());

  const std::string message = prefix + text_of(error.instance());
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), message.size()));
  if (!text) fail_after_interpreter_error();
  Ref renamed = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, text.get()));
  if (!renamed) fail_after_interpreter_error();
  // The new error keeps the old one's cause (none when it had none).
  PyException_SetCause(renamed.get(), PyException_GetCause(error.instance()));
  return Pending::fetched(std::move(renamed));
}

Ref build(double v) { return new_float(v); }

Ref build(const Pair& p) {
  Ref x = new_float(p.x);
  Ref y = new_float(p.y);
  Ref tuple = Ref::steal(PyTuple_New(2));
  if (!tuple) fail_after_interpreter_error();
  PyTuple_SET_ITEM(tuple.get(), 0, x.release());
  PyTuple_SET_ITEM(tuple.get(), 1, y.release());
  return tuple;
}

Ref build(const Octonion& v) {
  Ref list = new_list(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) list_store(list.get(), i, new_float(v[i]));
  return list;
}

Ref new_list(std::size_t n) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) fail_after_interpreter_error();
  return list;
}

void list_store(PyObject* list, std::size_t i, Ref item) noexcept {
  PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item.release());
}

}  // namespace qor
