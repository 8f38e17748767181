// The module qor_spectral_core: its function table and its initialisation.
#include <Python.h>

#include <cstddef>
#include <iterator>
#include <utility>

#include "bodies/bodies.hpp"
#include "boundary/module.hpp"
#include "boundary/ref.hpp"
#include "modules/init.hpp"
#include "python/function_table.hpp"
#include "python/guard.hpp"

namespace qor {
namespace {

// The module's functions, in the order they are attached and listed in __all__.
constexpr FunctionDef function_table[] = {
    function<"octonion_mul", &bodies::octonion_mul, "a", "b">(
        "Multiply two octonions. Inputs are 8-element float vectors."),
    function<"octonion_mul_n", &bodies::octonion_mul_n, "a_batch", "b_batch">(
        "Batch octonion multiply, computed in parallel on the worker pool."),
    function<"octonion_norm_n", &bodies::octonion_norm_n, "batch">(
        "Batch octonion norm, computed in parallel on the worker pool."),
    function<"spectral_flow_step", &bodies::spectral_flow_step, "x", "y">(
        "One \u03a6 step: returns (x', y')."),
    function<"spectral_flow_n", &bodies::spectral_flow_n, "x0", "y0", "n_steps">(
        "Generate a length-(n_steps+1) trajectory starting from (x0, y0)."),
    function<"spectral_flow_batch", &bodies::spectral_flow_batch, "starts", "n_steps">(
        "Generate one trajectory per starting point \u2014 computed in parallel over the starts."),
    function<"e8_norms_squared_n", &bodies::e8_norms_squared_n, "points">(
        "Batch \u2016x\u2016\u00b2 for points (computed in parallel; works for any dimension)."),
    nullary<"e8_min_norm_squared", &bodies::e8_min_norm_squared>(
        "E\u2088 minimum-vector squared norm (= 2.0)."),
    nullary<"leech_min_norm_squared", &bodies::leech_min_norm_squared>(
        "Leech minimum-vector squared norm (= 4.0)."),
    function<"geometric_product_n", &bodies::geometric_product_n, "a", "b", "signature">(
        "Batch geometric product for Cl(p, q) \u2014 computed in parallel over the pairs."),
    function<"add_n", &bodies::add_n, "a", "b">(
        "Vector-add helper exposed for sanity checks (computed in parallel on the worker pool)."),
};
constexpr std::size_t function_count = std::size(function_table);

// The interpreter writes into the header when it creates and imports the module.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "qor_spectral_core",
    "",  // __doc__ is the empty string, not None
    0,
    nullptr,  // functions are attached after creation, in table order
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

ModuleCache cached_module;
// Method records live as long as their function objects: for the process.
PyMethodDef method_records[function_count];

static_assert(PYTHON_API_VERSION == 1013);
constexpr int api_version = PYTHON_API_VERSION;

Ref interned(const char* text) {
  PyObject* s = PyUnicode_FromString(text);
  if (s == nullptr) fail_after_interpreter_error();
  PyUnicode_InternInPlace(&s);
  return Ref::steal(s);
}

// Attaches function i and lists it in __all__. Every step below is taken as
// written, the checks that cannot fail on a module of our own making included
// (each says so): they are part of how the module is put together.
void attach(PyObject* module, std::size_t i) {
  const FunctionDef& def = function_table[i];
  PyMethodDef& record = method_records[i];
  if (def.fast != nullptr) {
    intern_names(*def.params);
    // The record stores every entry under the generic pointer type; the
    // flags tell the interpreter the real one.
    record = {def.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(def.fast)),
              METH_FASTCALL | METH_KEYWORDS, def.doc.text};
  } else {
    record = {def.name, def.noargs, METH_NOARGS, def.doc.text};
  }

  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) throw_pending();  // cannot fail: the module was just made with its name
  Ref func = Ref::steal(PyCMethod_New(&record, module, module_name.get(), nullptr));
  if (!func) throw_pending();

  Ref name = Ref::steal(PyObject_GetAttr(func.get(), interned("__name__").get()));
  if (!name) throw_pending();
  // Cannot fail: a builtin function's __name__ is its record's name, a str.
  if (!PyUnicode_Check(name.get())) throw_lazy(PyExc_TypeError, "__name__ must be a str");

  Ref all_name = interned("__all__");
  Ref all = Ref::steal(PyObject_GetAttr(module, all_name.get()));
  if (!all) {
    // Cannot fail: this module has no __getattr__, so a missing name is an AttributeError.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
    PyErr_Clear();  // a new module has no __all__ yet
    all = Ref::steal(PyList_New(0));
    if (!all) fail_after_interpreter_error();
    if (PyObject_SetAttr(module, all_name.get(), all.get()) < 0) throw_pending();
  }
  // Cannot fail: only this function sets __all__, and to a list.
  if (!PyList_Check(all.get())) throw_lazy(PyExc_TypeError, "__all__ must be a list");
  if (PyList_Append(all.get(), name.get()) < 0) {
    fail("could not append __name__ to __all__: " + describe_pending());
  }
  // Cannot fail but for memory: a module's attributes are a plain dict.
  if (PyObject_SetAttr(module, name.get(), func.get()) < 0) throw_pending();
}

Ref initialise() {
  claim_or_throw("qor_spectral_core");
  if (cached_module.get() != nullptr) return Ref::borrow(cached_module.get());

  Ref module = Ref::steal(PyModule_Create2(&module_def, api_version));
  if (!module) throw_pending();
  if (declare_free_threading(module.get()) < 0) throw_pending();
  for (std::size_t i = 0; i < function_count; ++i) attach(module.get(), i);

  return cached_module.keep(std::move(module));
}

}  // namespace
}  // namespace qor

QOR_MODULE_INIT qor_spectral_core_init(void) noexcept {
  return qor::call_guard([] { return qor::initialise(); });
}
