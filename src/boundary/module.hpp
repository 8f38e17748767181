// Module scaffolding every boundary shares: the cache of a module made once
// per process, and __all__ from a module's table of names.
#pragma once

#include <Python.h>

#include <atomic>
#include <initializer_list>
#include <span>

#include "boundary/ref.hpp"

namespace qor {

// The module made by the first successful initialisation. Atomic, so that a
// free-threaded build, where no interpreter lock orders two initialisations,
// still keeps exactly one.
class ModuleCache {
 public:
  PyObject* get() const noexcept { return module_.load(std::memory_order_acquire); }
  // A re-entrant (or, without the interpreter lock, concurrent) initialisation
  // may have filled the cache meanwhile: the first module made stays the
  // module, and `made` is dropped.
  Ref keep(Ref made) noexcept {
    PyObject* expected = nullptr;
    if (module_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
      return Ref::borrow(made.release());
    }
    return Ref::borrow(expected);
  }

 private:
  std::atomic<PyObject*> module_{nullptr};
};

// Tells a free-threaded interpreter that the module is safe without the
// interpreter lock, so importing it leaves the lock off (the single-phase
// counterpart of the Py_mod_gil slot). Nothing to do with the lock: -1 never
// comes back there.
inline int declare_free_threading(PyObject* module) noexcept {
#ifdef Py_GIL_DISABLED
  return PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED);
#else
  static_cast<void>(module);
  return 0;
#endif
}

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
