// The module qor_numpy: the kernels as NumPy universal functions.
//
// Every function is a ufunc (or gufunc) whose loops are NumPy 2 ArrayMethods:
// their strided loops return a status, so the one check that needs the data
// (an int64 signature entry outside int8) raises from the loop before it
// writes any output, and every other check happens before NumPy allocates the
// outputs (core dimensions: process_core_dims_func). NumPy releases the
// interpreter lock around the loops; each loop splits its batch over the
// worker pool. The ufuncs have no legacy type table: each has its exact
// float64 loops and one promoter, registered for every combination of dtypes,
// which picks the loop for any other input (float32 and integer operands to
// float64, a signature neither int8 nor uint64 to the int64 loop); NumPy then
// casts the operands under the call's casting rule.
#include "numpy/loop.hpp"

#include <numpy/arrayobject.h>
#include <numpy/dtype_api.h>
#include <numpy/ufuncobject.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "kernels/clifford/clifford.hpp"
#include "kernels/clifford/small.hpp"
#include "kernels/lattice/lattice.hpp"
#include "kernels/octonion/batch.hpp"
#include "kernels/octonion/octonion.hpp"
#include "kernels/simd/lanes.hpp"
#include "kernels/simd/route.hpp"
#include "kernels/spectral/spectral.hpp"
#include "kernels/squares/batch.hpp"
#include "modules/init.hpp"
#include "numpy/batch.hpp"
#include "python/ref.hpp"
#include "runtime/failure.hpp"
#include "runtime/parallel_map.hpp"

#ifndef QOR_VERSION
#error "QOR_VERSION (the package version) must be defined by the build"
#endif

namespace qor::numpy {
namespace {

// ---------------------------------------------------------------------------
// Strided access

// Copies `out.size()` doubles spaced `step` bytes apart from p.
inline void gather(const char* p, npy_intp step, std::span<double> out) {
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = load(p + static_cast<npy_intp>(k) * step);
}

inline void scatter(std::span<const double> values, char* p, npy_intp step) {
  for (std::size_t k = 0; k < values.size(); ++k)
    store(p + static_cast<npy_intp>(k) * step, values[k]);
}

// A vector operand of `length` doubles: a view of the array's own memory when
// it is contiguous, else a copy in `scratch`.
inline std::span<const double> vector_at(const char* p, npy_intp step, std::size_t length,
                                         std::vector<double>& scratch) {
  if (length <= 1 || step == static_cast<npy_intp>(sizeof(double))) {
    return {reinterpret_cast<const double*>(p), length};
  }
  scratch.resize(length);
  gather(p, step, scratch);
  return scratch;
}

// ---------------------------------------------------------------------------
// Loops (their arguments: LoopArgs)

// The bytes `count` elements of `length` doubles touch, element p at p * step and component c
// at c * inner from `p`.
inline Extent core_extent(const char* p, npy_intp step, std::size_t count, npy_intp inner,
                          std::size_t length) {
  if (count == 0 || length == 0)
    return {reinterpret_cast<std::uintptr_t>(p), reinterpret_cast<std::uintptr_t>(p)};
  const Extent elements = extent_of(p, step, count, sizeof(double));
  const Extent components = extent_of(p, inner, length, sizeof(double));
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  // Both spans reach out from the same first double, each to its own side.
  return {elements.lo - (start - components.lo), elements.hi + (components.hi - start - 8)};
}

// The route of a loop over element-parallel kernels: the process's own, unless an output meets an
// input other than element for element or every element writes the same output, when elements
// depend on each other and must go one at a time, in order.
inline bool outputs_meet_inputs(const char* out, npy_intp out_step, npy_intp out_inner,
                                std::size_t out_length, std::initializer_list<simd::Strided> inputs,
                                std::size_t in_length, std::size_t n) {
  if (n <= 1) return false;
  if (out_step == 0) return true;
  const Extent written = core_extent(out, out_step, n, out_inner, out_length);
  for (const simd::Strided& in : inputs) {
    const bool same =
        in.base == out && in.step == out_step && in.inner == out_inner && in_length == out_length;
    if (!same && overlaps(written, core_extent(in.base, in.step, n, in.inner, in_length)))
      return true;
  }
  return false;
}

inline simd::Strided shifted(simd::Strided s, std::size_t lo) {
  return {s.at(lo), s.step, s.inner};
}
inline simd::StridedOut shifted(simd::StridedOut s, std::size_t lo) {
  return {s.at(lo), s.step, s.inner};
}

int octonion_mul_loop(PyArrayMethod_Context*, char* const* data, LoopArgs dimensions,
                      LoopArgs strides, NpyAuxData*) {
  const auto n = static_cast<std::size_t>(dimensions[0]);
  return guarded("octonion_mul", [&] {
    constexpr std::size_t k8 = octonion::kComponents;
    const simd::Strided a = {data[0], strides[0], strides[3]};
    const simd::Strided b = {data[1], strides[1], strides[4]};
    const simd::StridedOut out = {data[2], strides[2], strides[5]};
    const bool in_order = outputs_meet_inputs(out.base, out.step, out.inner, k8, {a, b}, k8, n);
    const simd::Route route = in_order ? simd::Route::scalar : simd::chosen();
    const auto body = [&](std::size_t lo, std::size_t hi) {
      octonion::product_batch(shifted(a, lo), shifted(b, lo), shifted(out, lo), hi - lo, route);
    };
    run_batch(n, body, Grain{octonion::kProductOperations}, in_order);
  });
}

// (n) -> (): one double per vector of any length.
int vector_reduce_loop(const char* name, squares::Finish finish, char* const* data,
                       LoopArgs dimensions, LoopArgs strides) {
  const auto n = static_cast<std::size_t>(dimensions[0]);
  const auto length = static_cast<std::size_t>(dimensions[1]);
  return guarded(name, [&] {
    const simd::Strided v = {data[0], strides[0], strides[2]};
    const simd::StridedOut out = {data[1], strides[1], 0};
    const bool in_order = outputs_meet_inputs(out.base, out.step, 0, 1, {v}, length, n);
    const simd::Route route = in_order ? simd::Route::scalar : simd::chosen();
    const auto body = [&](std::size_t lo, std::size_t hi) {
      squares::sums_of_squares(shifted(v, lo), length, shifted(out, lo), hi - lo, finish, route);
    };
    // A square and a sum per component (and a root per norm).
    run_batch(n, body, Grain{2 * length + 1}, in_order);
  });
}

int octonion_norm_loop(PyArrayMethod_Context*, char* const* data, LoopArgs dimensions,
                       LoopArgs strides, NpyAuxData*) {
  return vector_reduce_loop("octonion_norm", squares::Finish::root, data, dimensions, strides);
}

int norm_squared_loop(PyArrayMethod_Context*, char* const* data, LoopArgs dimensions,
                      LoopArgs strides, NpyAuxData*) {
  return vector_reduce_loop("norm_squared", squares::Finish::sum, data, dimensions, strides);
}

int flow_step_loop(PyArrayMethod_Context*, char* const* data, LoopArgs dimensions, LoopArgs strides,
                   NpyAuxData*) {
  const auto n = static_cast<std::size_t>(dimensions[0]);
  return guarded("spectral_flow_step", [&] {
    const auto body = [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        const double x = load(at_index(data[0], strides[0], i));
        const double y = load(at_index(data[1], strides[1], i));
        const spectral::Pair p = spectral::step(x, y);
        store(at_index(data[2], strides[2], i), p.x);
        store(at_index(data[3], strides[3], i), p.y);
      }
    };
    run_batch(n, body, Grain{spectral::kStepOperations}, elements_depend(data, strides, n, 2, 4));
  });
}

// --- geometric_product: (d),(d),(m)->(d)

constexpr std::size_t kMaxGenerators = clifford::kMaxGenerators;

// Before any output exists: the generator count and d == 2**m.
int geometric_product_core_dims(PyUFuncObject*, npy_intp* sizes) {
  const npy_intp d = sizes[0];
  const npy_intp m = sizes[1];
  if (m > static_cast<npy_intp>(kMaxGenerators)) {
    PyErr_Format(PyExc_ValueError,
                 "geometric_product: a signature of %zd generators is more than the %zu "
                 "supported",
                 static_cast<Py_ssize_t>(m), kMaxGenerators);
    return -1;
  }
  const npy_intp dim = npy_intp{1} << m;
  if (d != dim) {
    PyErr_Format(PyExc_ValueError,
                 "geometric_product: multivectors of %zd coefficients do not match a signature "
                 "of %zd generators, which needs 2**%zd = %zd",
                 static_cast<Py_ssize_t>(d), static_cast<Py_ssize_t>(m), static_cast<Py_ssize_t>(m),
                 static_cast<Py_ssize_t>(dim));
    return -1;
  }
  return 0;
}

// Signature entries of one pair, as int8. For int64 input every entry must be
// in range; the check of the whole batch comes before any product.
template <class Entry>
void read_signature(const char* p, npy_intp step, std::size_t m, std::vector<std::int8_t>& out) {
  out.resize(m);
  for (std::size_t k = 0; k < m; ++k) {
    Entry v;
    std::memcpy(&v, p + static_cast<npy_intp>(k) * step, sizeof v);
    out[k] = static_cast<std::int8_t>(v);
  }
}

template <class Entry>
void check_signature_range(const char* p, npy_intp step, std::size_t m) {
  if constexpr (!std::is_same_v<Entry, std::int8_t>) {
    for (std::size_t k = 0; k < m; ++k) {
      Entry v;
      std::memcpy(&v, p + static_cast<npy_intp>(k) * step, sizeof v);
      bool below = false;
      if constexpr (std::is_signed_v<Entry>) below = v < std::numeric_limits<std::int8_t>::min();
      if (below || v > static_cast<Entry>(std::numeric_limits<std::int8_t>::max())) {
        throw LoopError{PyExc_ValueError, "geometric_product: signature entry " +
                                              std::to_string(k) + " is " + std::to_string(v) +
                                              ", outside the int8 range -128..127"};
      }
    }
  }
}

template <class Entry>
int geometric_product_loop(PyArrayMethod_Context*, char* const* data, LoopArgs dimensions,
                           LoopArgs strides, NpyAuxData*) {
  const auto n = static_cast<std::size_t>(dimensions[0]);
  const auto d = static_cast<std::size_t>(dimensions[1]);
  const auto m = static_cast<std::size_t>(dimensions[2]);
  const npy_intp sa = strides[0], sb = strides[1], ss = strides[2], so = strides[3];
  const npy_intp ca = strides[4], cb = strides[5], cs = strides[6], co = strides[7];
  return guarded("geometric_product", [&] {
    if (n == 0) return;
    // One signature for the whole batch (stride 0): checked and planned once.
    const bool shared = ss == 0 || n == 1;
    for (std::size_t i = 0; i < (shared ? 1 : n); ++i)
      check_signature_range<Entry>(at_index(data[2], ss, i), cs, m);
    // The first pair's plan serves the whole batch when the signature is
    // shared; otherwise it only sizes the grain.
    std::vector<std::int8_t> first_signature;
    read_signature<Entry>(data[2], cs, m, first_signature);
    if (shared && m <= clifford::kMaxSmallGenerators) {
      // The smallest algebras: the whole batch through one set of terms, a block of pairs at a
      // time (capacity, bounds and zero-fill are settled by the shape).
      const simd::Strided a = {data[0], sa, ca};
      const simd::Strided b = {data[1], sb, cb};
      const simd::StridedOut out = {data[3], so, co};
      const bool in_order = outputs_meet_inputs(out.base, so, co, d, {a, b}, d, n);
      const simd::Route route = in_order ? simd::Route::scalar : simd::chosen();
      const auto body = [&](std::size_t lo, std::size_t hi) {
        clifford::small_product_batch(first_signature, shifted(a, lo), shifted(b, lo),
                                      shifted(out, lo), hi - lo, route);
      };
      run_batch(n, body, Grain{3 * d * d}, in_order);
      return;
    }
    const clifford::Plan first_plan(first_signature, shared ? n : 1);
    const clifford::Plan* const shared_plan = shared ? &first_plan : nullptr;

    const auto body = [&](std::size_t lo, std::size_t hi) {
      std::vector<double> a_scratch;
      std::vector<double> b_scratch;
      std::vector<double> out_scratch;
      // Pairs with their own signatures keep the last plan while the
      // signature repeats.
      std::vector<std::int8_t> signature;
      std::vector<std::int8_t> planned;
      std::optional<clifford::Plan> own_plan;
      for (std::size_t i = lo; i < hi; ++i) {
        const clifford::Plan* plan = shared_plan;
        if (plan == nullptr) {
          read_signature<Entry>(at_index(data[2], ss, i), cs, m, signature);
          if (!own_plan || signature != planned) {
            own_plan.emplace(signature, 1);
            planned = signature;
          }
          plan = &*own_plan;
        }
        const char* pa = at_index(data[0], sa, i);
        const char* pb = at_index(data[1], sb, i);
        char* po = at_index(data[2 + 1], so, i);
        if (m <= clifford::kMaxSmallGenerators) {
          // The terms the shared-signature batches take (one pair, read whole before its product
          // is written).
          clifford::small_product_batch(shared ? first_signature : signature, {pa, 0, ca},
                                        {pb, 0, cb}, {po, 0, co}, 1, simd::Route::scalar);
          continue;
        }
        const auto a = vector_at(pa, ca, d, a_scratch);
        const auto b = vector_at(pb, cb, d, b_scratch);
        // The product reads both operands while it writes, so it goes
        // straight into the output only when that is contiguous and no input.
        const Extent out_extent = extent_of(po, co, d, sizeof(double));
        const bool direct = (d <= 1 || co == static_cast<npy_intp>(sizeof(double))) &&
                            !overlaps(out_extent, extent_of(pa, ca, d, sizeof(double))) &&
                            !overlaps(out_extent, extent_of(pb, cb, d, sizeof(double)));
        if (direct) {
          plan->product(a, b, {reinterpret_cast<double*>(po), d});
        } else {
          out_scratch.resize(d);
          plan->product(a, b, out_scratch);
          scatter(out_scratch, po, co);
        }
      }
    };
    run_batch(n, body, Grain{first_plan.operations_per_pair()}, n > 1 && so == 0);
  });
}

// ---------------------------------------------------------------------------
// spectral_flow: trajectories of every broadcast start.

constexpr std::size_t kPairBytes = 2 * sizeof(double);
static_assert(sizeof(spectral::Pair) == kPairBytes);

inline PyArrayObject* as_array(const Ref& array) {
  return reinterpret_cast<PyArrayObject*>(array.get());
}

// obj as a float64 array, if NumPy casts its dtype to float64 safely.
Ref float64_operand(PyObject* obj, const char* name) {
  const Ref given = Ref::steal(PyArray_FromAny(obj, nullptr, 0, 0, 0, nullptr));
  if (!given) return {};
  Ref float64 = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_DOUBLE)));
  if (!float64) return {};
  if (!PyArray_CanCastTypeTo(PyArray_DESCR(as_array(given)),
                             reinterpret_cast<PyArray_Descr*>(float64.get()), NPY_SAFE_CASTING)) {
    PyErr_Format(PyExc_TypeError,
                 "spectral_flow: cannot cast %s from %R to dtype('float64') with casting rule "
                 "'safe'",
                 name, reinterpret_cast<PyObject*>(PyArray_DESCR(as_array(given))));
    return {};
  }
  // PyArray_FromArray steals the descriptor, whether or not it succeeds.
  return Ref::steal(PyArray_FromArray(as_array(given),
                                      reinterpret_cast<PyArray_Descr*>(float64.release()),
                                      NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED));
}

// The byte offset of flat element i of the broadcast shape in an operand with
// `strides` aligned to that shape (0 where the operand broadcasts).
inline npy_intp offset_of(std::size_t i, int nd, const npy_intp* shape, const npy_intp* strides) {
  npy_intp offset = 0;
  for (int axis = nd - 1; axis >= 0; --axis) {
    const auto extent = static_cast<std::size_t>(shape[axis]);
    offset += static_cast<npy_intp>(i % extent) * strides[axis];
    i /= extent;
  }
  return offset;
}

PyObject* spectral_flow(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"x0", "y0", "n_steps", nullptr};
  PyObject* x_obj = nullptr;
  PyObject* y_obj = nullptr;
  PyObject* steps_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:spectral_flow", const_cast<char**>(keywords),
                                   &x_obj, &y_obj, &steps_obj)) {
    return nullptr;
  }

  // n_steps: any integer (through __index__), at least 0.
  const Ref steps_index = Ref::steal(PyNumber_Index(steps_obj));
  if (!steps_index) return nullptr;
  int overflow = 0;
  const long long steps = PyLong_AsLongLongAndOverflow(steps_index.get(), &overflow);
  if (steps == -1 && overflow == 0 && PyErr_Occurred()) return nullptr;
  if (overflow < 0 || (overflow == 0 && steps < 0)) {
    PyErr_Format(PyExc_ValueError, "spectral_flow: n_steps must be at least 0, got %S",
                 steps_index.get());
    return nullptr;
  }
  // The pairs of one trajectory, n_steps + 1, must fit the largest allocation.
  constexpr std::uint64_t kMaxPairs = max_alloc_bytes / kPairBytes;
  if (overflow > 0 || static_cast<std::uint64_t>(steps) >= kMaxPairs) {
    PyErr_Format(PyExc_MemoryError,
                 "spectral_flow: a trajectory of n_steps + 1 = %S + 1 pairs is more than the "
                 "%llu pairs (16 bytes each) of the largest allocation",
                 steps_index.get(), static_cast<unsigned long long>(kMaxPairs));
    return nullptr;
  }
  const std::size_t pairs = static_cast<std::size_t>(steps) + 1;

  const Ref x_ref = float64_operand(x_obj, "x0");
  if (!x_ref) return nullptr;
  const Ref y_ref = float64_operand(y_obj, "y0");
  if (!y_ref) return nullptr;
  PyArrayObject* const x = as_array(x_ref);
  PyArrayObject* const y = as_array(y_ref);

  // NumPy's broadcasting (and its error naming the shapes).
  const Ref broadcast_ref = Ref::steal(PyArray_MultiIterNew(2, x, y));
  if (!broadcast_ref) return nullptr;
  auto* const broadcast = reinterpret_cast<PyArrayMultiIterObject*>(broadcast_ref.get());
  const int nd = PyArray_MultiIter_NDIM(broadcast);
  const std::vector<npy_intp> shape(PyArray_MultiIter_DIMS(broadcast),
                                    PyArray_MultiIter_DIMS(broadcast) + nd);
  if (nd + 2 > NPY_MAXDIMS) {
    PyErr_Format(PyExc_ValueError,
                 "spectral_flow: the result would have %d dimensions, more than NumPy's %d", nd + 2,
                 NPY_MAXDIMS);
    return nullptr;
  }
  // Operand strides aligned to the broadcast shape.
  std::vector<npy_intp> x_strides(static_cast<std::size_t>(nd), 0);
  std::vector<npy_intp> y_strides(static_cast<std::size_t>(nd), 0);
  for (auto [array, strides] : {std::pair{x, &x_strides}, std::pair{y, &y_strides}}) {
    const int own = PyArray_NDIM(array);
    for (int axis = 0; axis < own; ++axis) {
      const npy_intp extent = PyArray_DIM(array, axis);
      (*strides)[static_cast<std::size_t>(nd - own + axis)] =
          extent == 1 ? 0 : PyArray_STRIDE(array, axis);
    }
  }
  std::size_t starts = 1;
  for (const npy_intp extent : shape) starts *= static_cast<std::size_t>(extent);
  if (starts > 0 && pairs > kMaxPairs / starts) {
    PyErr_Format(PyExc_MemoryError,
                 "spectral_flow: %zu trajectories of %zu pairs (16 bytes each) are more than "
                 "the largest allocation of %zu bytes",
                 starts, pairs, max_alloc_bytes);
    return nullptr;
  }
  std::vector<npy_intp> out_shape = shape;
  out_shape.push_back(static_cast<npy_intp>(pairs));
  out_shape.push_back(2);
  Ref out = Ref::steal(PyArray_SimpleNew(nd + 2, out_shape.data(), NPY_DOUBLE));
  if (!out) return nullptr;
  auto* trajectories = static_cast<spectral::Pair*>(PyArray_DATA(as_array(out)));
  const char* x_data = PyArray_BYTES(x);
  const char* y_data = PyArray_BYTES(y);

  std::optional<std::string> failure;
  Py_BEGIN_ALLOW_THREADS;
  try {
    const auto body = [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        const double x0 = load(x_data + offset_of(i, nd, shape.data(), x_strides.data()));
        const double y0 = load(y_data + offset_of(i, nd, shape.data(), y_strides.data()));
        spectral::trajectory({x0, y0}, {trajectories + i * pairs, pairs});
      }
    };
    // A trajectory is a chain: its steps stay on one thread, and the
    // starts are split.
    const std::size_t ops =
        pairs < Grain::kLeafWork ? pairs * spectral::kStepOperations : Grain::kLeafWork;
    run_batch(starts, body, Grain{ops});
  } catch (const Failure& f) {
    failure = f.message;
  } catch (...) {
    failure = "unexpected internal error";
  }
  Py_END_ALLOW_THREADS;
  if (failure) {
    PyErr_Format(PyExc_SystemError, "spectral_flow: internal failure: %s", failure->c_str());
    return nullptr;
  }
  return out.release();
}

// ---------------------------------------------------------------------------
// The ufuncs

struct LoopDef {
  PyArrayMethod_StridedLoop* loop;
  std::array<int, 4> types;  // NPY type numbers, inputs then outputs
};

struct UfuncDef {
  const char* name;
  const char* doc;
  int nin;
  int nout;
  const char* signature;  // null for a plain ufunc
  std::vector<LoopDef> loops;
  PyUFunc_ProcessCoreDimsFunc* core_dims = nullptr;
  PyArrayMethod_PromoterFunction* promoter = nullptr;
};

inline PyObject* as_object(PyArray_DTypeMeta* dtype) { return reinterpret_cast<PyObject*>(dtype); }

// The DType of a builtin type number.
Ref dtype_of(int type_num) {
  const Ref descr = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type_num)));
  if (!descr) return {};
  return Ref::borrow(as_object(NPY_DTYPE(reinterpret_cast<PyArray_Descr*>(descr.get()))));
}

// The DTypes of the loops: references held for the life of the process, never
// released (the interpreter may be gone by the time static objects are
// destroyed).
struct DTypes {
  PyArray_DTypeMeta* float64;
  PyArray_DTypeMeta* int8;
  PyArray_DTypeMeta* int64;
  PyArray_DTypeMeta* uint64;
  PyArray_DTypeMeta* boolean;
};
DTypes g_dtypes{};

// Promotion: every operand a dtype fixes (dtype=, signature=) keeps it; every
// other operand but a signature is float64, so NumPy casts to it under the
// call's casting rule (same_kind by default: float32 and integers in, complex
// refused). A signature operand keeps int8 (and bool, which casts to it
// safely) and uint64, which have loops of their own; any other dtype goes to
// the int64 loop, to which the other integers cast safely.
template <int kNargs, int kSignatureOperand>
int promote(PyObject*, PyArray_DTypeMeta* const op_dtypes[], PyArray_DTypeMeta* const fixed[],
            PyArray_DTypeMeta* new_op_dtypes[]) {
  for (int k = 0; k < kNargs; ++k) {
    PyArray_DTypeMeta* chosen = g_dtypes.float64;
    if (fixed[k] != nullptr) {
      chosen = fixed[k];
    } else if (k == kSignatureOperand) {
      const PyArray_DTypeMeta* given = op_dtypes[k];
      chosen = given == g_dtypes.int8 || given == g_dtypes.boolean ? g_dtypes.int8
               : given == g_dtypes.uint64                          ? g_dtypes.uint64
                                                                   : g_dtypes.int64;
    }
    // NumPy owns the references it is handed.
    new_op_dtypes[k] =
        reinterpret_cast<PyArray_DTypeMeta*>(Ref::borrow(as_object(chosen)).release());
  }
  return 0;
}

// Registers `promoter` for every combination of DTypes: the ufunc's exact
// loops are found first, the promoter serves everything else.
int add_promoter(PyObject* ufunc, int nargs, PyArrayMethod_PromoterFunction* promoter) {
  const Ref dtypes = Ref::steal(PyTuple_New(nargs));
  if (!dtypes) return -1;
  PyObject* const any = reinterpret_cast<PyObject*>(&PyArrayDescr_Type);
  // The tuple steals each item's reference.
  for (int k = 0; k < nargs; ++k) PyTuple_SET_ITEM(dtypes.get(), k, Ref::borrow(any).release());
  const Ref capsule = Ref::steal(
      PyCapsule_New(reinterpret_cast<void*>(promoter), "numpy._ufunc_promoter", nullptr));
  if (!capsule) return -1;
  // Takes references of its own to both.
  return PyUFunc_AddPromoter(ufunc, dtypes.get(), capsule.get());
}

Ref make_ufunc(const UfuncDef& def) {
  const int nargs = def.nin + def.nout;
  Ref ufunc = Ref::steal(PyUFunc_FromFuncAndDataAndSignature(nullptr, nullptr, nullptr, 0, def.nin,
                                                             def.nout, PyUFunc_None, def.name,
                                                             def.doc, 0, def.signature));
  if (!ufunc) return {};
  if (def.core_dims != nullptr)
    reinterpret_cast<PyUFuncObject*>(ufunc.get())->process_core_dims_func = def.core_dims;

  for (const LoopDef& loop : def.loops) {
    std::array<PyArray_DTypeMeta*, 4> dtypes{};
    for (int k = 0; k < nargs; ++k) {
      const int type = loop.types[static_cast<std::size_t>(k)];
      dtypes[static_cast<std::size_t>(k)] = type == NPY_DOUBLE  ? g_dtypes.float64
                                            : type == NPY_INT8  ? g_dtypes.int8
                                            : type == NPY_INT64 ? g_dtypes.int64
                                                                : g_dtypes.uint64;
    }
    PyType_Slot slots[] = {
        {NPY_METH_strided_loop, reinterpret_cast<void*>(loop.loop)},
        {0, nullptr},
    };
    PyArrayMethod_Spec method = {
        def.name,
        def.nin,
        def.nout,
        NPY_NO_CASTING,
        // The loops leave the caller's floating-point flags as they found
        // them (guarded), so there is nothing for NumPy to look at.
        NPY_METH_NO_FLOATINGPOINT_ERRORS,
        dtypes.data(),
        slots,
    };
    if (PyUFunc_AddLoopFromSpec(ufunc.get(), &method) < 0) return {};
  }
  if (add_promoter(ufunc.get(), nargs, def.promoter) < 0) return {};
  return ufunc;
}

std::vector<UfuncDef> ufunc_defs() {
  constexpr int D = NPY_DOUBLE;
  return {
      {"octonion_mul",
       "The octonion product a \xc2\xb7 b of every pair of 8-component vectors.",
       2,
       1,
       "(8),(8)->(8)",
       {{&octonion_mul_loop, {D, D, D}}},
       nullptr,
       &promote<3, -1>},
      {"octonion_norm",
       "The Euclidean norm of every vector (any length): the square root of its sum of squares.",
       1,
       1,
       "(n)->()",
       {{&octonion_norm_loop, {D, D}}},
       nullptr,
       &promote<2, -1>},
      {"norm_squared",
       "The squared norm of every lattice point (any dimension): its sum of squares.",
       1,
       1,
       "(n)->()",
       {{&norm_squared_loop, {D, D}}},
       nullptr,
       &promote<2, -1>},
      {"geometric_product",
       "The geometric product a \xc2\xb7 b of every pair of multivectors under a signature of m "
       "int8 entries (d == 2**m coefficients, indexed by blade bitmask).",
       3,
       1,
       "(d),(d),(m)->(d)",
       {{&geometric_product_loop<std::int8_t>, {D, D, NPY_INT8, D}},
        {&geometric_product_loop<std::int64_t>, {D, D, NPY_INT64, D}},
        {&geometric_product_loop<std::uint64_t>, {D, D, NPY_UINT64, D}}},
       &geometric_product_core_dims,
       &promote<4, 2>},
      {"spectral_flow_step",
       "One step of the spectral flow map: (x, y) -> (x', y').",
       2,
       2,
       nullptr,
       {{&flow_step_loop, {D, D, D, D}}},
       nullptr,
       &promote<4, -1>},
      {"add",
       "The sum a + b of every pair (where a is NaN, its NaN).",
       2,
       1,
       nullptr,
       {{&add_loop, {D, D, D}}},
       nullptr,
       &promote<3, -1>},
  };
}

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
    {"spectral_flow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&spectral_flow)),
     METH_VARARGS | METH_KEYWORDS,
     "spectral_flow(x0, y0, n_steps)\n--\n\n"
     "The trajectory of every broadcast start (x0, y0): shape broadcast(x0, y0).shape + "
     "(n_steps + 1, 2), each the start followed by n_steps flow steps."},
    {"_multiply_chains", &multiply_chains, METH_O,
     "_multiply_chains(reps)\n--\n\n"
     "Independent multiplies for a benchmark's compute bound; returns how many were made."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "qor_numpy",
    "The kernels of qor_spectral_core as NumPy universal functions.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* initialise() {
  if (PyArray_ImportNumPyAPI() < 0) return nullptr;
  if (PyUFunc_ImportUFuncAPI() < 0) return nullptr;
  if (g_dtypes.float64 == nullptr) {
    std::array dtypes = {dtype_of(NPY_DOUBLE), dtype_of(NPY_INT8), dtype_of(NPY_INT64),
                         dtype_of(NPY_UINT64), dtype_of(NPY_BOOL)};
    if (std::ranges::any_of(dtypes, [](const Ref& dtype) { return !dtype; })) return nullptr;
    const auto keep = [](Ref& dtype) {
      return reinterpret_cast<PyArray_DTypeMeta*>(dtype.release());
    };
    g_dtypes = {keep(dtypes[0]), keep(dtypes[1]), keep(dtypes[2]), keep(dtypes[3]),
                keep(dtypes[4])};
  }
  Ref module = Ref::steal(PyModule_Create(&module_def));
  if (!module) return nullptr;
  const Ref all = Ref::steal(PyList_New(0));
  // PyModule_AddObjectRef takes a reference of its own (and none on failure).
  if (!all || PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) return nullptr;
  const auto list_name = [&](const char* name) {
    const Ref text = Ref::steal(PyUnicode_FromString(name));
    return text && PyList_Append(all.get(), text.get()) == 0;
  };
  for (const UfuncDef& def : ufunc_defs()) {
    const Ref ufunc = make_ufunc(def);
    if (!ufunc || PyModule_AddObjectRef(module.get(), def.name, ufunc.get()) < 0 ||
        !list_name(def.name)) {
      return nullptr;
    }
  }
  if (!list_name("spectral_flow")) return nullptr;
  if (PyModule_AddStringConstant(module.get(), "__version__", QOR_VERSION) < 0) return nullptr;
  // Which route the element-parallel loops take in this process (QOR_KERNEL_ROUTE may pick one),
  // for the differential tests and the benchmarks; no result depends on it.
  if (PyModule_AddStringConstant(module.get(), "_kernel_route", simd::name(simd::chosen())) < 0)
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
