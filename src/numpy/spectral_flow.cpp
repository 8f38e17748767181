// qor_numpy.spectral_flow: the trajectory of every broadcast start. Not a
// ufunc (its output has a length of its own, n_steps + 1), so it handles its
// arguments itself, the way NumPy would: the operands cast to float64 under
// same_kind, the ufuncs' rule, and broadcast against each other.
#include "numpy/loop.hpp"

#include <numpy/arrayobject.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boundary/index.hpp"
#include "boundary/ref.hpp"
#include "kernels/spectral/spectral.hpp"
#include "numpy/spectral_flow.hpp"
#include "numpy/strided.hpp"
#include "runtime/elements.hpp"
#include "runtime/failure.hpp"

namespace qor::numpy {
namespace {

static_assert(sizeof(spectral::Pair) == 2 * sizeof(double));

inline PyArrayObject* as_array(const Ref& array) {
  return reinterpret_cast<PyArrayObject*>(array.get());
}

// obj as a float64 array, if its dtype casts to float64 under same_kind
// (longdouble rounds to nearest; complex is refused).
Ref float64_operand(PyObject* obj, const char* name) {
  const Ref given = Ref::steal(PyArray_FromAny(obj, nullptr, 0, 0, 0, nullptr));
  if (!given) return {};
  Ref float64 = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_DOUBLE)));
  if (!float64) return {};
  if (!PyArray_CanCastTypeTo(PyArray_DESCR(as_array(given)),
                             reinterpret_cast<PyArray_Descr*>(float64.get()),
                             NPY_SAME_KIND_CASTING)) {
    PyErr_Format(PyExc_TypeError,
                 "spectral_flow: cannot cast %s from %R to dtype('float64') with casting rule "
                 "'same_kind'",
                 name, reinterpret_cast<PyObject*>(PyArray_DESCR(as_array(given))));
    return {};
  }
  // PyArray_FromArray steals the descriptor, whether or not it succeeds; the
  // rule is checked above (its own would be safe).
  return Ref::steal(
      PyArray_FromArray(as_array(given), reinterpret_cast<PyArray_Descr*>(float64.release()),
                        NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED | NPY_ARRAY_FORCECAST));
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

}  // namespace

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
  const Ref steps_index = index_of(steps_obj);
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
  constexpr std::uint64_t kMaxPairs = spectral::kMaxTrajectoryPairs;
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
    run_elements(starts, body, ElementCost{spectral::trajectory_operations(pairs)});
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

}  // namespace qor::numpy
