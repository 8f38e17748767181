/*
 * Matches a fast call's arguments to named parameters, one slot each, or throws a TypeError.
 * Positional arguments are placed first, then keywords, so a slot already filled when a keyword
 * arrives is a duplicate and one still null at the end is missing. Keywords are compared by
 * pointer with names interned beforehand, then by UTF-8 bytes, so a name that was not interned
 * still binds.
 */
#include "python/binding.hpp"

#include <cstring>
#include <string>

#include "python/guard.hpp"

namespace qor {

void intern_names(const ParamList& params) {
  for (std::size_t i = 0; i < params.count; ++i) {
    // Skipping filled entries lets a repeated call keep the references already held.
    if (params.interned[i] != nullptr) continue;
    PyObject* name = PyUnicode_FromStringAndSize(params.names[i], std::strlen(params.names[i]));
    if (name == nullptr) fail_after_interpreter_error();
    // Interning may swap name for an equal string that already exists, so the pointer is stored
    // only afterwards.
    PyUnicode_InternInPlace(&name);
    params.interned[i] = name;  // kept for the life of the process
  }
}

namespace {

// The parameter a keyword names, or count when none.
std::size_t match_keyword(const ParamList& params, PyObject* key) {
  for (std::size_t i = 0; i < params.count; ++i) {
    if (params.interned[i] == key) return i;
  }
  // An equal keyword can be a different object, such as a string built at run time, so the text
  // decides.
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
  if (utf8 == nullptr) {
    // Not encodable as UTF-8 (a lone surrogate): it can name no parameter.
    PyErr_Clear();
    return params.count;
  }
  for (std::size_t i = 0; i < params.count; ++i) {
    // Comparing lengths first keeps memcmp inside both strings and rejects a key with an embedded
    // null.
    if (std::strlen(params.names[i]) == static_cast<std::size_t>(size) &&
        std::memcmp(params.names[i], utf8, size) == 0) {
      return i;
    }
  }
  return params.count;
}

std::string quoted_list(const ParamList& params, PyObject* const* slots) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < params.count; ++i) k += slots[i] == nullptr;
  // 'a' / 'a' and 'b' / 'a', 'b', and 'c'
  std::string text;
  std::size_t m = 0;
  for (std::size_t i = 0; i < params.count; ++i) {
    if (slots[i] != nullptr) continue;
    // With three missing, m = 1 gives ", " and m = 2 gives ", and "; with two, " and ".
    if (m > 0) text += k == 2 ? " and " : (m + 1 == k ? ", and " : ", ");
    text += '\'';
    text += params.names[i];
    text += '\'';
    ++m;
  }
  return text;
}

}  // namespace

void bind(const ParamList& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** slots) {
  const std::size_t n = static_cast<std::size_t>(nargs);
  // Every slot is written, since the later checks read null as not given.
  for (std::size_t i = 0; i < params.count; ++i) slots[i] = i < n ? args[i] : nullptr;
  if (n > params.count) {
    throw_lazy(PyExc_TypeError, std::string(params.function) + "() takes " +
                                    std::to_string(params.count) + " positional arguments but " +
                                    std::to_string(n) + " were given");
  }
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const std::size_t i = match_keyword(params, key);
      if (i == params.count) {
        throw_lazy(PyExc_TypeError, std::string(params.function) +
                                        "() got an unexpected keyword argument '" + text_of(key) +
                                        "'");
      }
      if (slots[i] != nullptr) {
        throw_lazy(PyExc_TypeError, std::string(params.function) +
                                        "() got multiple values for argument '" + params.names[i] +
                                        "'");
      }
      // Keyword values follow the positional ones: with nargs = 2, the first keyword's value is
      // args[2].
      slots[i] = args[nargs + k];
    }
  }
  std::size_t empty = 0;
  for (std::size_t i = n; i < params.count; ++i) empty += slots[i] == nullptr;
  if (empty > 0) {
    throw_lazy(PyExc_TypeError, std::string(params.function) + "() missing " +
                                    std::to_string(empty) + " required positional " +
                                    (empty == 1 ? "argument" : "arguments") + ": " +
                                    quoted_list(params, slots));
  }
}

}  // namespace qor
