// Converting arguments into native values, and native results into Python.
//
// `From<T>::convert` makes the native value of one parameter kind; it throws
// a PyError for anything the caller must hear about. `build` turns a native
// result into new Python objects. Both run on the calling thread, which holds
// the interpreter lock; on a free-threaded build other threads run meanwhile,
// and a list's items are read as strong references.
#pragma once

#include <Python.h>

#include <type_traits>
#include <utility>
#include <vector>

#include "bodies/types.hpp"
#include "boundary/ref.hpp"
#include "python/guard.hpp"

namespace qor {

template <class T>
struct From;  // one specialisation per parameter kind

template <>
struct From<double> {
  static double convert(PyObject* obj);
};
template <>
struct From<Count> {
  static Count convert(PyObject* obj);
};
template <>
struct From<FloatVec> {
  static FloatVec convert(PyObject* obj);
};
template <>
struct From<Vectors> {
  static Vectors convert(PyObject* obj);
};
template <>
struct From<Pairs> {
  static Pairs convert(PyObject* obj);
};
template <>
struct From<Signature> {
  static Signature convert(PyObject* obj);
};

// Rewrites the error of a failed parameter conversion so that a TypeError
// names the parameter; other errors pass unchanged.
Pending name_the_error(const char* param, Pending error);

// Result builders. Every object is new; a list is made at its final size and
// filled slot by slot.
Ref build(double v);
Ref build(const Pair& p);
Ref build(const Octonion& v);
Ref new_list(std::size_t n);
void list_store(PyObject* list, std::size_t i, Ref item) noexcept;

template <class T>
Ref build(std::vector<T>&& items) {
  Ref list = new_list(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    list_store(list.get(), i, build(std::move(items[i])));
    if constexpr (!std::is_trivially_destructible_v<T>) {
      // Each native element goes as soon as its Python form exists.
      T().swap(items[i]);
    }
  }
  return list;
}

}  // namespace qor
