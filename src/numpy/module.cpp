// The extension qor_numpy._core: the kernels as NumPy universal functions, its
// table and its initialisation. The package qor_numpy (src/qor_numpy) imports
// it and re-exports its names beside the Python built over it.
//
// Every function is a ufunc (or gufunc) whose loops are NumPy 2 ArrayMethods:
// their strided loops return a status, so the one check that needs the data
// (an int64 signature entry outside int8) raises from the loop before it
// writes any output (the whole signature operand at the first loop call when
// NumPy may cut the batch into several: signature_check.hpp), and every other check
// happens before NumPy allocates the outputs (core dimensions:
// process_core_dims_func). NumPy releases the
// interpreter lock around the loops; each loop splits its batch over the
// worker pool. Promotion picks the float64 loops for float32 and integer
// operands, and the int64 loop for a signature neither int8 nor uint64
// (registry.hpp).
#include "numpy/loop.hpp"

#include <cstdint>
#include <iterator>

#include "boundary/module.hpp"
#include "boundary/ref.hpp"
#include "kernels/simd/route.hpp"
#include "modules/init.hpp"
#include "numpy/add_reductions.hpp"
#include "numpy/compact.hpp"
#include "numpy/docs.hpp"
#include "numpy/libm.hpp"
#include "numpy/loops.hpp"
#include "numpy/registry.hpp"
#include "numpy/rules.hpp"
#include "numpy/signature_check.hpp"
#include "numpy/spectral_flow.hpp"

#ifndef QOR_VERSION
#error "QOR_VERSION (the package version) must be defined by the build"
#endif

namespace qor::numpy {
namespace {

constexpr int D = NPY_DOUBLE;

constexpr LoopDef octonion_mul_loops[] = {{&octonion_mul_loop, {D, D, D}}};
constexpr LoopDef octonion_norm_loops[] = {{&octonion_norm_loop, {D, D}}};
constexpr LoopDef norm_squared_loops[] = {{&norm_squared_loop, {D, D}}};
constexpr LoopDef geometric_product_loops[] = {
    {&geometric_product_int8_loop, {D, D, NPY_INT8, D}},
    {&geometric_product_int64_loop, {D, D, NPY_INT64, D}},
    {&geometric_product_uint64_loop, {D, D, NPY_UINT64, D}},
};
constexpr LoopDef flow_step_loops[] = {{&flow_step_loop, {D, D, D, D}}};
constexpr LoopDef add_loops[] = {{&add_loop, {D, D, D}}};
constexpr LoopDef affine_points_loops[] = {{&affine_points_loop, {D, D, D}}};

// PGA.apply(m, x, via="matrix")'s map of points by a motor's 3 x 4 matrix (qor_numpy._models;
// private: the model is its API).
const UfuncDef affine_points_def = {.name = "_affine_points",
                                    .doc =
                                        "_affine_points(m, x)\n\n((m[i,0] x0 + m[i,1] x1) + m[i,2] "
                                        "x2) + m[i,3] for i = 0, 1, 2: (3,4),(3)->(3).",
                                    .nin = 2,
                                    .nout = 1,
                                    .signature = "(3,4),(3)->(3)",
                                    .loops = affine_points_loops,
                                    .promoter = &promote<3, -1>};

// The module's ufuncs, in the order they are attached and listed in __all__.
const UfuncDef ufunc_table[] = {
    {.name = "octonion_mul",
     .doc = docs::octonion_mul.text,
     .nin = 2,
     .nout = 1,
     .signature = "(8),(8)->(8)",
     .loops = octonion_mul_loops,
     .promoter = &promote<3, -1>},
    {.name = "octonion_norm",
     .doc = docs::octonion_norm.text,
     .nin = 1,
     .nout = 1,
     .signature = "(n)->()",
     .loops = octonion_norm_loops,
     .promoter = &promote<2, -1>},
    {.name = "norm_squared",
     .doc = docs::norm_squared.text,
     .nin = 1,
     .nout = 1,
     .signature = "(n)->()",
     .loops = norm_squared_loops,
     .promoter = &promote<2, -1>},
    {.name = "geometric_product",
     .doc = docs::geometric_product.text,
     .nin = 3,
     .nout = 1,
     .signature = "(d),(d),(m)->(d)",
     .loops = geometric_product_loops,
     .core_dims = &geometric_product_core_dims,
     .promoter = &promote<4, 2>,
     .calls = &check_signatures_before_products},
    {.name = "spectral_flow_step",
     .doc = docs::spectral_flow_step.text,
     .nin = 2,
     .nout = 2,
     .loops = flow_step_loops,
     .promoter = &promote<4, -1>},
    {.name = "add",
     .doc = docs::add.text,
     .nin = 2,
     .nout = 1,
     .loops = add_loops,
     .promoter = &promote<3, -1>,
     .calls = &reduce_ints_as_float64},
};
constexpr std::size_t ufunc_count = std::size(ufunc_table);

// Listed in __all__ after the ufuncs.
constexpr const char* spectral_flow_name = "spectral_flow";

// The benchmarks' compute bound: _multiply_chains(reps) makes reps rounds of independent
// multiplies on this process's route, without the interpreter lock (so threads run side by side),
// and returns how many it made.
PyObject* multiply_chains(PyObject*, PyObject* arg) {
  const unsigned long long reps = PyLong_AsUnsignedLongLong(arg);
  if (reps == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  double sink = 0.0;
  std::uint64_t made = 0;
  Py_BEGIN_ALLOW_THREADS;
  made = simd::multiply_chains(reps, simd::chosen(), &sink);
  Py_END_ALLOW_THREADS;
  static_cast<void>(sink);
  return PyLong_FromUnsignedLongLong(made);
}

PyMethodDef methods[] = {
    {spectral_flow_name,
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&spectral_flow)),
     METH_VARARGS | METH_KEYWORDS, spectral_flow_doc.text},
    // The compact gufunc factories behind Algebra (qor_numpy._algebra; private:
    // the classes are their API).
    {"_compact_product", &compact_product, METH_VARARGS, nullptr},
    {"_compact_sandwich", &compact_sandwich, METH_VARARGS, nullptr},
    {"_compact_model", &compact_model, METH_VARARGS, nullptr},
    {"_compact_selection", &compact_selection, METH_VARARGS, nullptr},
    {"_compact_complement", &compact_complement, METH_VARARGS, nullptr},
    {"_compact_sum", &compact_sum, METH_VARARGS, nullptr},
    {"_compact_versor", &compact_versor, METH_VARARGS, nullptr},
    // The rules the classes ask for rather than restate.
    {"_compact_rules", &compact_rules, METH_NOARGS, nullptr},
    {"_compact_terms", &compact_terms, METH_VARARGS, nullptr},
    {"_compact_closure", &compact_closure, METH_VARARGS, nullptr},
    {"_compact_complement_closure", &compact_complement_closure, METH_VARARGS, nullptr},
    {"_multiply_chains", &multiply_chains, METH_O,
     "_multiply_chains(reps)\n--\n\n"
     "Independent multiplies for a benchmark's compute bound; returns how many were made."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "qor_numpy._core",
    docs::module_text.text,
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* initialise() {
  if (!import_numpy()) return nullptr;
  Ref module = Ref::steal(PyModule_Create(&module_def));
  if (!module || declare_free_threading(module.get()) < 0) return nullptr;
  const char* names[ufunc_count + 1];
  for (std::size_t i = 0; i < ufunc_count; ++i) names[i] = ufunc_table[i].name;
  names[ufunc_count] = spectral_flow_name;
  const Ref all = name_list(names);
  // PyModule_AddObjectRef takes a reference of its own (and none on failure).
  if (!all || PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) return nullptr;
  for (const UfuncDef& def : ufunc_table) {
    const Ref ufunc = make_ufunc(def);
    if (!ufunc || PyModule_AddObjectRef(module.get(), def.name, ufunc.get()) < 0) return nullptr;
  }
  {
    const Ref affine = make_ufunc(affine_points_def);
    if (!affine || PyModule_AddObjectRef(module.get(), affine_points_def.name, affine.get()) < 0)
      return nullptr;
  }
  for (const NamedUfunc& named : libm_ufuncs()) {
    const Ref ufunc = make_ufunc(named.def);
    if (!ufunc || PyModule_AddObjectRef(module.get(), named.attribute, ufunc.get()) < 0)
      return nullptr;
  }
  if (PyModule_AddStringConstant(module.get(), "__version__", QOR_VERSION) < 0) return nullptr;
  // Which route the element-parallel loops take in this process (QOR_KERNEL_ROUTE may pick one),
  // for the differential tests and the benchmarks; no result depends on it.
  if (PyModule_AddStringConstant(module.get(), "_kernel_route", simd::name(simd::chosen())) < 0)
    return nullptr;
  // The routes this build has, whether or not this processor runs them.
  const Ref routes = Ref::steal(
      Py_BuildValue("(ss)", simd::name(simd::Route::scalar), simd::name(simd::Route::avx2)));
  if (!routes || PyModule_AddObjectRef(module.get(), "_kernel_routes", routes.get()) < 0)
    return nullptr;
  return module.release();
}

}  // namespace
}  // namespace qor::numpy

QOR_MODULE_INIT qor_numpy_init(void) noexcept {
  try {
    return qor::numpy::initialise();
  } catch (...) {
    PyErr_SetString(PyExc_ImportError, "qor_numpy: could not be initialised");
    return nullptr;
  }
}
