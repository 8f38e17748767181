// The compact products' rules, handed to the Python layer of qor_numpy so
// that it states none of them itself (see rules.hpp).
#include "numpy/rules.hpp"

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

#include "boundary/ref.hpp"
#include "kernels/clifford/clifford.hpp"
#include "kernels/clifford/compact.hpp"
#include "kernels/clifford/rules.hpp"
#include "numpy/blades.hpp"
#include "runtime/failure.hpp"

namespace qor::numpy {
namespace {

namespace compact = clifford::compact;
namespace rules = clifford::rules;

// A tuple of Python objects made by `item(i)` for i below n; empty on failure.
template <class Item>
Ref tuple_of(std::size_t n, Item&& item) {
  // An early return is clean at any point: the Ref drops the half-filled tuple, and with it the
  // items already stored, while unset slots are still null.
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
  if (!tuple) return {};
  for (std::size_t i = 0; i < n; ++i) {
    // item(i) must hand over a new reference, since the tuple keeps it, or return null with an
    // exception set, which then reaches the caller.
    PyObject* const value = item(i);
    if (value == nullptr) return {};
    // The tuple steals the reference.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), value);
  }
  return tuple;
}

// Signed and unsigned values take separate paths, so a signature entry of -1 stays -1; through the
// unsigned conversion it would become 18446744073709551615.
template <class T>
Ref ints(std::span<const T> values) {
  return tuple_of(values.size(), [&](std::size_t i) -> PyObject* {
    if constexpr (std::is_signed_v<T>) return PyLong_FromLong(values[i]);
    return PyLong_FromUnsignedLongLong(values[i]);
  });
}

// A null value means that building it failed with its exception already set, so callers can pass a
// Ref on unchecked. The dict takes a reference of its own and the caller's Ref still releases its
// own.
bool set_item(PyObject* dict, const char* key, const Ref& value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

}  // namespace

// Builds the dict afresh on each call from the kernel's tables. Operations, complements and models
// are tuples, so an entry's position is its code, and reordering a table renumbers what Python
// sees.
PyObject* compact_rules(PyObject*, PyObject*) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  const Ref limit = Ref::steal(PyLong_FromSize_t(clifford::kMaxGenerators));
  const Ref operations = tuple_of(rules::kOperationNames.size(), [](std::size_t i) {
    return PyUnicode_FromString(rules::kOperationNames[i]);
  });
  Ref flips = Ref::steal(PyDict_New());
  if (!flips) return nullptr;
  for (std::size_t f = 0; f < rules::kFlipNames.size(); ++f) {
    // The index f serves both as the position in kFlipNames and as the Flip value, so the names
    // must stay in the order of the enumerators. One period of grades is enough: a grade is looked
    // up by its remainder modulo kFlipPeriod.
    const Ref grades = tuple_of(rules::kFlipPeriod, [&](std::size_t grade) {
      return PyBool_FromLong(
          rules::flips(static_cast<rules::Flip>(f), static_cast<unsigned>(grade)));
    });
    if (!set_item(flips.get(), rules::kFlipNames[f], grades)) return nullptr;
  }
  const Ref complements = tuple_of(rules::kComplementNames.size(), [](std::size_t i) {
    return PyUnicode_FromString(rules::kComplementNames[i]);
  });
  // The "O" items of Py_BuildValue take references of their own, so signature and points can
  // release theirs when the lambda returns.
  const Ref models = tuple_of(rules::kModels.size(), [](std::size_t i) -> PyObject* {
    const rules::ModelAlgebra& m = rules::kModels[i];
    const Ref signature = ints(m.signature_span());
    const Ref points = ints(m.points_span());
    if (!signature || !points) return nullptr;
    return Py_BuildValue("(sOIO)", m.name, signature.get(), m.first, points.get());
  });
  if (!set_item(dict.get(), "max_generators", limit) ||
      !set_item(dict.get(), "operations", operations) ||
      !set_item(dict.get(), "complements", complements) || !set_item(dict.get(), "flips", flips) ||
      !set_item(dict.get(), "models", models))
    return nullptr;
  return dict.release();
}

// Builds a real compact::Product from the arguments and reads its term list back, so the result is
// the plan's own and not a second derivation of it.
PyObject* compact_terms(PyObject*, PyObject* args) {
  int code = 0;
  PyObject *sig_obj, *a_obj, *b_obj, *out_obj;
  if (!PyArg_ParseTuple(args, "iOOOO:_compact_terms", &code, &sig_obj, &a_obj, &b_obj, &out_obj))
    return nullptr;
  // The code is checked before it is cast to the enum. The test relies on regressive being the
  // last enumerator: one added after it would be refused here and in compact_closure.
  if (code < 0 || code > static_cast<int>(compact::Operation::regressive)) {
    PyErr_Format(PyExc_ValueError, "_compact_terms: unknown operation %d", code);
    return nullptr;
  }
  char* sig_data = nullptr;
  Py_ssize_t sig_size = 0;
  if (PyBytes_AsStringAndSize(sig_obj, &sig_data, &sig_size) < 0) return nullptr;
  // Each byte of the bytes object is one signature entry read as a signed 8-bit value, so the byte
  // 0xFF arrives as -1.
  const std::vector<std::int8_t> sig(sig_data, sig_data + sig_size);
  std::vector<compact::Bits> a, b, out;
  if (!read_blades(a_obj, a, "_compact_terms") || !read_blades(b_obj, b, "_compact_terms") ||
      !read_blades(out_obj, out, "_compact_terms"))
    return nullptr;
  try {
    // The two spans below own nothing, so the product has to stay in scope until the tuples are
    // built.
    const compact::Product product(sig, a, b, out, static_cast<compact::Operation>(code));
    const std::span<const compact::Term> terms = product.term_list();
    const std::span<const std::uint32_t> starts = product.term_starts();
    const auto term = [&](std::size_t at) -> PyObject* {
      const compact::Term& t = terms[at];
      return Py_BuildValue("(dII)", t.factor, static_cast<unsigned int>(t.a),
                           static_cast<unsigned int>(t.b));
    };
    // Output o owns the terms from starts[o] up to but not including starts[o + 1]. With starts of
    // 0, 2, 2, 5, output 0 has terms 0 and 1, output 1 gets an empty tuple, and output 2 has terms
    // 2 to 4.
    const auto row = [&](std::size_t o) -> PyObject* {
      return tuple_of(starts[o + 1] - starts[o], [&](std::size_t i) { return term(starts[o] + i); })
          .release();
    };
    // A row that fails comes back as null, which makes the outer tuple_of stop and return null
    // too. Exceptions thrown on the way are turned into Python errors below, as none may cross
    // into the interpreter's C code.
    return tuple_of(product.out_size(), row).release();
  } catch (const Failure& f) {
    PyErr_Format(PyExc_ValueError, "_compact_terms: %s", f.message.c_str());
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* compact_closure(PyObject*, PyObject* args) {
  int code = 0;
  unsigned int generators = 0;
  PyObject *a_obj, *b_obj;
  if (!PyArg_ParseTuple(args, "iIOO:_compact_closure", &code, &generators, &a_obj, &b_obj))
    return nullptr;
  if (code < 0 || code > static_cast<int>(compact::Operation::regressive)) {
    PyErr_Format(PyExc_ValueError, "_compact_closure: unknown operation %d", code);
    return nullptr;
  }
  // The "I" format does no overflow check, so -1 arrives as 4294967295 and is refused by this
  // upper bound.
  if (generators > clifford::kMaxGenerators) {
    PyErr_Format(PyExc_ValueError, "_compact_closure: %u generators are too many", generators);
    return nullptr;
  }
  std::vector<compact::Bits> a, b;
  if (!read_blades(a_obj, a, "_compact_closure") || !read_blades(b_obj, b, "_compact_closure"))
    return nullptr;
  try {
    const std::vector<compact::Bits> reached =
        compact::closure(a, b, static_cast<compact::Operation>(code), generators);
    // The values are copied into Python integers here, before the vector goes out of scope.
    return ints(std::span<const compact::Bits>(reached)).release();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// Works like compact_closure but with one blade set and no operation code. Which complement is
// meant is not asked either: the set is found from the blades and the number of generators alone.
PyObject* compact_complement_closure(PyObject*, PyObject* args) {
  unsigned int generators = 0;
  PyObject* a_obj;
  if (!PyArg_ParseTuple(args, "IO:_compact_complement_closure", &generators, &a_obj))
    return nullptr;
  if (generators > clifford::kMaxGenerators) {
    PyErr_Format(PyExc_ValueError, "_compact_complement_closure: %u generators are too many",
                 generators);
    return nullptr;
  }
  std::vector<compact::Bits> a;
  if (!read_blades(a_obj, a, "_compact_complement_closure")) return nullptr;
  try {
    const std::vector<compact::Bits> reached = compact::complement_closure(a, generators);
    return ints(std::span<const compact::Bits>(reached)).release();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

}  // namespace qor::numpy
