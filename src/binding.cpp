/*
 * Matches a call's positional and keyword arguments to the parameters of an ArgSpec, one slot
 * each, and throws a TypeError when they do not fit. bind fills positionals first, then keywords
 * found by match_keyword, then counts what is left. A null slot means "not given" throughout,
 * which is how duplicates and missing arguments are detected. Slots receive the caller's pointers
 * without taking references.
 */
#include "binding.hpp"

#include <cstring>
#include <string>

#include "guard.hpp"

namespace qor {

void intern_names(const ArgSpec& spec) {
  for (std::size_t i = 0; i < spec.count; ++i) {
    // Entries already filled are kept, so a call after a partial failure resumes where that one
    // stopped.
    if (spec.interned[i] != nullptr) continue;
    PyObject* name = PyUnicode_FromStringAndSize(spec.names[i], std::strlen(spec.names[i]));
    if (name == nullptr) fail_after_interpreter_error();
    PyUnicode_InternInPlace(&name);
    spec.interned[i] = name;  // kept for the life of the process
  }
}

namespace {

// The parameter a keyword names, or count when none.
std::size_t match_keyword(const ArgSpec& spec, PyObject* key) {
  for (std::size_t i = 0; i < spec.count; ++i) {
    // Identity settles an interned keyword without reading its text; other strings fall through to
    // the comparison below.
    if (spec.interned[i] == key) return i;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
  if (utf8 == nullptr) {
    // Not encodable as UTF-8 (a lone surrogate): it can name no parameter.
    PyErr_Clear();
    return spec.count;
  }
  for (std::size_t i = 0; i < spec.count; ++i) {
    // Equal lengths are required first, which bounds memcmp and rejects a key with an embedded
    // null character.
    if (std::strlen(spec.names[i]) == static_cast<std::size_t>(size) &&
        std::memcmp(spec.names[i], utf8, size) == 0) {
      return i;
    }
  }
  return spec.count;
}

std::string quoted_list(const ArgSpec& spec, PyObject* const* slots) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < spec.count; ++i) k += slots[i] == nullptr;
  // 'a' / 'a' and 'b' / 'a', 'b', and 'c'
  std::string text;
  std::size_t m = 0;
  for (std::size_t i = 0; i < spec.count; ++i) {
    if (slots[i] != nullptr) continue;
    // With k = 3 missing names, m = 1 writes ", " and m = 2 writes ", and ".
    if (m > 0) text += k == 2 ? " and " : (m + 1 == k ? ", and " : ", ");
    text += '\'';
    text += spec.names[i];
    text += '\'';
    ++m;
  }
  return text;
}

}  // namespace

void bind(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** slots) {
  const std::size_t n = static_cast<std::size_t>(nargs);
  for (std::size_t i = 0; i < spec.count; ++i) slots[i] = i < n ? args[i] : nullptr;
  if (n > spec.count) {
    throw_lazy(PyExc_TypeError, std::string(spec.function) + "() takes " +
                                    std::to_string(spec.count) + " positional arguments but " +
                                    std::to_string(n) + " were given");
  }
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const std::size_t i = match_keyword(spec, key);
      if (i == spec.count) {
        throw_lazy(PyExc_TypeError, std::string(spec.function) +
                                        "() got an unexpected keyword argument '" + text_of(key) +
                                        "'");
      }
      if (slots[i] != nullptr) {
        throw_lazy(PyExc_TypeError, std::string(spec.function) +
                                        "() got multiple values for argument '" + spec.names[i] +
                                        "'");
      }
      // Keyword values follow the positionals in args: with nargs = 1, the keyword at k = 1 is
      // args[2].
      slots[i] = args[nargs + k];
    }
  }
  std::size_t empty = 0;
  // Slots below n hold positionals, so counting starts at n.
  for (std::size_t i = n; i < spec.count; ++i) empty += slots[i] == nullptr;
  if (empty > 0) {
    throw_lazy(PyExc_TypeError, std::string(spec.function) + "() missing " + std::to_string(empty) +
                                    " required positional " +
                                    (empty == 1 ? "argument" : "arguments") + ": " +
                                    quoted_list(spec, slots));
  }
}

}  // namespace qor
