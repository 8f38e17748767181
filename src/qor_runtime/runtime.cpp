// The module qor_runtime: the importable home of FaultException, so that
// `except qor_runtime.FaultException` works and pickle finds the class by
// its name in another process. The class is made on first need, by
// fault_class() (guard.cpp), the same for every module of the library; this
// module only hands it out, from a module __getattr__, so importing it makes
// nothing and the class comes to exist when the name is first looked up.
//
// It also answers what a bug report asks: the version, the pool's worker
// count and its source (asked without starting the pool), and the build. It
// is the __init__ of a package, whose __main__ (src/qor_runtime) prints them.
#include <Python.h>

#include <utility>

#include "boundary/doc.hpp"
#include "boundary/module.hpp"
#include "boundary/ref.hpp"
#include "kernels/simd/route.hpp"
#include "modules/init.hpp"
#include "python/guard.hpp"
#include "runtime/pool.hpp"

#ifndef QOR_VERSION
#error "QOR_VERSION (the package version) must be defined by the build"
#endif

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

// WorkerCount, worker_count's named tuple; made with the module, which lives
// as long as the process.
PyTypeObject* worker_count_type = nullptr;

PyStructSequence_Field worker_count_fields[] = {
    {"threads", "The number of worker threads."},
    {"source",
     "Where the number came from: 'environment' (QOR_NUM_THREADS), 'affinity' (the CPUs the "
     "process may run on) or 'quota' (its cgroup's CPU quota, where that allows fewer)."},
    {"started", "Whether the pool runs already; its count is then fixed for the process."},
    {nullptr, nullptr},
};

constexpr const char worker_count_type_doc[] =
    "How many workers the pool has or will have, and why: worker_count's result.\n"
    "\n"
    "A named tuple of three fields: threads (the number of worker threads),\n"
    "source (\"environment\", \"affinity\" or \"quota\") and started (whether the pool\n"
    "runs).\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import qor_runtime\n"
    ">>> threads, source, started = qor_runtime.worker_count()\n"
    ">>> threads == qor_runtime.worker_count().threads\n"
    "True";

PyStructSequence_Desc worker_count_desc = {
    "qor_runtime.WorkerCount",
    worker_count_type_doc,
    worker_count_fields,
    3,
};

// worker_count(): the pool's count if it runs, else the one it would start
// now; never starts it.
PyObject* worker_count(PyObject*, PyObject*) {
  return call_guard([&] {
    const pool::Workers workers = pool::workers();
    Ref result = Ref::steal(PyStructSequence_New(worker_count_type));
    if (!result) fail_after_interpreter_error();
    Ref items[] = {Ref::steal(PyLong_FromSize_t(workers.count)),
                   Ref::steal(PyUnicode_FromString(pool::source_name(workers.source))),
                   Ref::steal(PyBool_FromLong(workers.started ? 1 : 0))};
    for (const Ref& item : items) {
      if (!item) fail_after_interpreter_error();
    }
    // The result steals each item.
    for (Py_ssize_t i = 0; i < 3; ++i)
      PyStructSequence_SetItem(result.get(), i, items[i].release());
    return result;
  });
}

// The compiler and C++ runtime this library was built with, and the C
// library whose headers it was built against: the oldest it runs on.
#define QOR_TEXT(x) #x
#define QOR_NUMBER(x) QOR_TEXT(x)
#if defined(__clang__)
#define QOR_COMPILER                                                                   \
  "clang " QOR_NUMBER(__clang_major__) "." QOR_NUMBER(__clang_minor__) "." QOR_NUMBER( \
      __clang_patchlevel__)
#elif defined(__GNUC__)
#define QOR_COMPILER \
  "GCC " QOR_NUMBER(__GNUC__) "." QOR_NUMBER(__GNUC_MINOR__) "." QOR_NUMBER(__GNUC_PATCHLEVEL__)
#else
#define QOR_COMPILER "an unknown compiler"
#endif
#if defined(_LIBCPP_VERSION)
#define QOR_CXX_RUNTIME " with libc++"
#elif defined(__GLIBCXX__)
#define QOR_CXX_RUNTIME " with libstdc++"
#else
#define QOR_CXX_RUNTIME ""
#endif
constexpr const char compiler_text[] = QOR_COMPILER QOR_CXX_RUNTIME;
constexpr const char glibc_text[] = QOR_NUMBER(__GLIBC__) "." QOR_NUMBER(__GLIBC_MINOR__);
#undef QOR_CXX_RUNTIME
#undef QOR_COMPILER
#undef QOR_NUMBER
#undef QOR_TEXT

// The process's instruction-set route (simd::chosen(), the fact qor_numpy._kernel_route names),
// in this module's spelling: the scalar route is "portable".
const char* instruction_set_name() noexcept {
  return simd::chosen() == simd::Route::avx2 ? "avx2" : "portable";
}

// _build(): the facts of the build and of this machine's choice of inner
// loops, for `python -m qor_runtime`.
PyObject* build_facts(PyObject*, PyObject*) {
  return call_guard([&] {
    Ref facts = Ref::steal(PyDict_New());
    if (!facts) fail_after_interpreter_error();
    const char* const pairs[][2] = {{"compiler", compiler_text},
                                    {"glibc", glibc_text},
                                    {"instruction_set", instruction_set_name()}};
    for (const auto& [key, value] : pairs) {
      Ref text = Ref::steal(PyUnicode_FromString(value));
      if (!text) fail_after_interpreter_error();
      if (PyDict_SetItemString(facts.get(), key, text.get()) < 0) throw_pending();
    }
    return facts;
  });
}

constexpr auto worker_count_doc = signature_doc<1024>(
    "worker_count", {"$module", "/"},
    "How many workers the process-wide pool has, or would start now.\n"
    "\n"
    "Asking starts no pool and no thread. Until the first batch call starts the\n"
    "pool, the answer is what it would start as the environment stands now;\n"
    "from then on, the pool's count, fixed for the life of the process.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "WorkerCount\n"
    "    ``(threads, source, started)``: the number of worker threads; where it\n"
    "    came from, ``\"environment\"`` (``QOR_NUM_THREADS`` set to a positive\n"
    "    integer), ``\"affinity\"`` (the CPUs the process may run on) or\n"
    "    ``\"quota\"`` (the CPU quota of its cgroup, where that allows fewer);\n"
    "    and whether the pool runs already.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import qor_runtime\n"
    ">>> workers = qor_runtime.worker_count()\n"
    ">>> workers.threads >= 1\n"
    "True\n"
    ">>> workers.source in (\"environment\", \"affinity\", \"quota\")\n"
    "True");
constexpr Doc build_doc = signature_doc(
    "_build", {"$module", "/"},
    "The build's compiler and C library, and the instruction set the kernels chose here.");

constexpr Doc getattr_doc = signature_doc(
    "__getattr__", {"$module", "name", "/"},
    "FaultException, made if it does not exist yet; AttributeError for any other name.");
constexpr Doc dir_doc =
    signature_doc("__dir__", {"$module", "/"}, "The module's names, FaultException among them.");

PyMethodDef methods[] = {
    {"__getattr__", &module_getattr, METH_O, getattr_doc.text},
    {"__dir__", &module_dir, METH_NOARGS, dir_doc.text},
    {"worker_count", &worker_count, METH_NOARGS, worker_count_doc.text},
    {"_build", &build_facts, METH_NOARGS, build_doc.text},
    {nullptr, nullptr, 0, nullptr},
};

// The interpreter writes into the header when it creates and imports the module.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "qor_runtime",
    "The runtime of qor_spectral_core's native code.\n"
    "\n"
    "FaultException, the class of its internal failures, lives here: catch it\n"
    "as qor_runtime.FaultException, and pickle finds it here in another process.\n"
    "The class is created the first time it is needed (a failure, or looking it\n"
    "up here); there is one per process.\n"
    "\n"
    "Also here: the package version, ``__version__``; `worker_count`, how many\n"
    "workers the process-wide pool has or will have, and why; and\n"
    "``python -m qor_runtime``, which prints what a bug report needs: the\n"
    "version, the workers and where their number came from, the instruction set\n"
    "the kernels chose, and the build.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import qor_runtime\n"
    ">>> issubclass(qor_runtime.FaultException, Exception)\n"
    "False\n"
    ">>> qor_runtime.worker_count().source in (\"environment\", \"affinity\", \"quota\")\n"
    "True",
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
  if (declare_free_threading(module.get()) < 0) throw_pending();
  Ref all = name_list({fault_name, "WorkerCount", "worker_count"});
  if (!all) fail_after_interpreter_error();
  if (PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) throw_pending();
  if (PyModule_AddStringConstant(module.get(), "__version__", QOR_VERSION) < 0) throw_pending();
  Ref type = Ref::steal(reinterpret_cast<PyObject*>(PyStructSequence_NewType(&worker_count_desc)));
  if (!type) throw_pending();
  if (PyModule_AddObjectRef(module.get(), "WorkerCount", type.get()) < 0) throw_pending();
  // The module holds the type for the rest of the process (it is cached below).
  worker_count_type = reinterpret_cast<PyTypeObject*>(type.get());
  return cached_module.keep(std::move(module));
}

}  // namespace
}  // namespace qor

QOR_MODULE_INIT qor_runtime_init(void) noexcept {
  return qor::call_guard([] { return qor::initialise(); });
}
