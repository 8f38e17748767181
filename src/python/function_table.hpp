// The machinery behind the function table: from a body's C++ signature, an
// entry point that binds, converts each parameter by its type, runs the body
// and builds the result by its type.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "boundary/doc.hpp"
#include "python/binding.hpp"
#include "python/convert.hpp"
#include "python/guard.hpp"

namespace qor {

// A name as a template argument.
template <std::size_t N>
struct Text {
  char s[N];
  consteval Text(const char (&text)[N]) { std::copy_n(text, N, s); }
};

// The fast-call-with-keywords entry form (METH_FASTCALL | METH_KEYWORDS).
using FastEntry = PyObject* (*)(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);

// One row of the function table.
struct FunctionDef {
  const char* name;
  FastEntry fast;           // functions with parameters
  PyCFunction noargs;       // functions without
  const ParamList* params;  // null for functions without parameters
  // The text signature, then the summary; it lives in the row itself (the
  // table is a constant for the process).
  Doc doc = {};
};

namespace detail {

template <class F>
struct BodyTraits;
template <class R, class... A>
struct BodyTraits<R (*)(A...)> {
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};

template <class T>
T convert_param(const ParamList& params, PyObject* const* slots, std::size_t i) {
  try {
    return From<T>::convert(slots[i]);
  } catch (PyError& e) {
    throw PyError{name_the_error(params.names[i], std::move(e.pending))};
  }
}

// Converts every parameter in declaration order (a braced list is evaluated
// left to right), runs the body, and releases the inputs on return, before
// any result object is built.
template <auto Body, class... A, std::size_t... I>
auto run(const ParamList& params, PyObject* const* slots, std::tuple<A...>*,
         std::index_sequence<I...>) {
  std::tuple<A...> inputs{convert_param<A>(params, slots, I)...};
  return std::apply(Body, inputs);
}

template <Text Name, auto Body, Text... Params>
struct Entry {
  static constexpr std::size_t arity = sizeof...(Params);
  using Args = typename BodyTraits<decltype(Body)>::Args;
  static_assert(arity > 0 && std::tuple_size_v<Args> == arity, "one name per parameter");

  static constexpr const char* names[arity] = {Params.s...};
  static inline PyObject* interned[arity] = {};
  static constexpr ParamList params{Name.s, names, arity, interned};

  static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
    return call_guard([&] {
      PyObject* slots[arity];
      bind(params, args, nargs, kwnames, slots);
      auto result =
          run<Body>(params, slots, static_cast<Args*>(nullptr), std::make_index_sequence<arity>{});
      return build(std::move(result));
    });
  }
};

template <auto Body>
struct NoArgsEntry {
  static PyObject* call(PyObject*, PyObject*) noexcept {
    return call_guard([] { return build(Body()); });
  }
};

}  // namespace detail

// A table row for a function with parameters, named after the body's
// parameters in declaration order.
template <Text Name, auto Body, Text... Params>
consteval FunctionDef function(const char* summary) {
  using E = detail::Entry<Name, Body, Params...>;
  return {Name.s, &E::call, nullptr, &E::params, signature_doc(Name.s, {Params.s...}, summary)};
}

// A table row for a function without parameters.
template <Text Name, auto Body>
consteval FunctionDef nullary(const char* summary) {
  return {Name.s, nullptr, &detail::NoArgsEntry<Body>::call, nullptr,
          signature_doc(Name.s, {}, summary)};
}

}  // namespace qor
