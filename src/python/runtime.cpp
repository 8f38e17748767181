// The module qor_runtime: the importable home of FaultException, so that
// `except qor_runtime.FaultException` works and pickle finds the class by
// its name in another process. The class is made on first need, by
// fault_class() (guard.cpp), the same for every module of the library; this
// module only hands it out, from a module __getattr__, so importing it makes
// nothing and the class comes to exist when the name is first looked up.
#include <Python.h>

#include <utility>

#include "boundary/doc.hpp"
#include "boundary/module.hpp"
#include "boundary/ref.hpp"
#include "modules/init.hpp"
#include "python/guard.hpp"

namespace qor {
namespace {

constexpr const char* fault_name = "FaultException";

// module.__getattr__(name): FaultException, or the interpreter's own
// AttributeError for a module, with its name and obj set for suggestions.
PyObject* module_getattr(PyObject* module, PyObject* name) {
  return call_guard([&] {
    if (!PyUnicode_Check(name)) {
      throw_lazy(PyExc_TypeError,
                 "attribute name must be string, not '" + type_name(Py_TYPE(name)) + "'");
    }
    if (PyUnicode_CompareWithASCIIString(name, fault_name) == 0) {
      return Ref::borrow(fault_class());
    }
    // Taken straight from the interpreter, not through take_pending(): that
    // makes the FaultException class to compare with, and import looks up
    // names such as __path__ that must not make it.
    PyErr_Format(PyExc_AttributeError, "module 'qor_runtime' has no attribute '%U'", name);
    Ref error = Ref::steal(PyErr_GetRaisedException());
    if (!error) throw_pending();
    if (PyObject_SetAttrString(error.get(), "name", name) < 0 ||
        PyObject_SetAttrString(error.get(), "obj", module) < 0) {
      throw_pending();
    }
    throw PyError{Pending::fetched(std::move(error))};
  });
}

// module.__dir__(): the module's attributes and FaultException, which is
// never stored in the module (dir() sorts them).
PyObject* module_dir(PyObject* module, PyObject*) {
  return call_guard([&] {
    Ref names = Ref::steal(PyDict_Keys(PyModule_GetDict(module)));
    if (!names) fail_after_interpreter_error();
    Ref fault = Ref::steal(PyUnicode_FromString(fault_name));
    if (!fault) fail_after_interpreter_error();
    const int listed = PySequence_Contains(names.get(), fault.get());
    if (listed < 0) throw_pending();
    if (listed == 0 && PyList_Append(names.get(), fault.get()) < 0) throw_pending();
    return names;
  });
}

constexpr Doc getattr_doc = signature_doc(
    "__getattr__", {"$module", "name", "/"},
    "FaultException, made if it does not exist yet; AttributeError for any other name.");
constexpr Doc dir_doc =
    signature_doc("__dir__", {"$module", "/"}, "The module's names, FaultException among them.");

PyMethodDef methods[] = {
    {"__getattr__", &module_getattr, METH_O, getattr_doc.text},
    {"__dir__", &module_dir, METH_NOARGS, dir_doc.text},
    {nullptr, nullptr, 0, nullptr},
};

// The interpreter writes into the header when it creates and imports the module.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "qor_runtime",
    "The runtime of qor_spectral_core's native code.\n\n"
    "FaultException, the class of its internal failures, lives here: catch it\n"
    "as qor_runtime.FaultException, and pickle finds it here in another process.\n"
    "The class is created the first time it is needed (a failure, or looking it\n"
    "up here); there is one per process.",
    0,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

ModuleCache cached_module;

Ref initialise() {
  claim_or_throw("qor_runtime");
  if (cached_module.get() != nullptr) return Ref::borrow(cached_module.get());
  Ref module = Ref::steal(PyModule_Create2(&module_def, PYTHON_API_VERSION));
  if (!module) throw_pending();
  Ref all = name_list({fault_name});
  if (!all) fail_after_interpreter_error();
  if (PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) throw_pending();
  return cached_module.keep(std::move(module));
}

}  // namespace
}  // namespace qor

QOR_MODULE_INIT qor_runtime_init(void) noexcept {
  return qor::call_guard([] { return qor::initialise(); });
}
