// Module scaffolding every boundary shares: the cache of a module made once
// per process, and __all__ from a module's table of names.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <span>

#include "boundary/ref.hpp"

namespace qor {

// The module made by the first successful initialisation; used with the
// interpreter lock held.
class ModuleCache {
 public:
  PyObject* get() const noexcept { return module_; }
  // A re-entrant initialisation may have filled the cache meanwhile: the first
  // module made stays the module, and `made` is dropped.
  Ref keep(Ref made) noexcept {
    if (module_ == nullptr) module_ = made.release();
    return Ref::borrow(module_);
  }

 private:
  PyObject* module_ = nullptr;
};

// A new list of `names` (a module's __all__), in their order; null with the
// interpreter's error set when it cannot be made.
inline Ref name_list(std::span<const char* const> names) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyObject* name = PyUnicode_FromString(names[i]);
    if (name == nullptr) return {};
    // The list steals the item's reference.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name);
  }
  return list;
}

inline Ref name_list(std::initializer_list<const char*> names) {
  return name_list(std::span<const char* const>(names.begin(), names.size()));
}

}  // namespace qor
