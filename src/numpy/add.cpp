// qor_numpy's add loop, in a source of its own: it is compiled without
// traps assumed (see CMakeLists.txt), so that the compiler may compute both
// sides of add::sum's NaN select and blend them in vector registers. Values
// and rounding are unchanged, and the flags the speculated side raises never
// leave the loop: guarded restores the caller's, and a worker's never reach it.
#include "numpy/loop.hpp"

#include <cstddef>

#include "kernels/add/add.hpp"
#include "numpy/element_order.hpp"
#include "numpy/loops.hpp"
#include "numpy/strided.hpp"
#include "runtime/elements.hpp"

namespace qor::numpy {

int add_loop(PyArrayMethod_Context*, char* const* data, LoopArgs dimensions, LoopArgs strides,
             NpyAuxData*) {
  const auto n = static_cast<std::size_t>(dimensions[0]);
  return guarded("add", [&] {
    constexpr auto kDouble = static_cast<npy_intp>(sizeof(double));
    const bool contiguous = strides[0] == kDouble && strides[1] == kDouble && strides[2] == kDouble;
    const auto body = [&](std::size_t lo, std::size_t hi) {
      if (contiguous) {
        // Independent sums over plain arrays, which the compiler
        // vectorises without changing any rounding.
        const auto* a = reinterpret_cast<const double*>(data[0]);
        const auto* b = reinterpret_cast<const double*>(data[1]);
        auto* out = reinterpret_cast<double*>(data[2]);
        for (std::size_t i = lo; i < hi; ++i) out[i] = add::sum(a[i], b[i]);
        return;
      }
      for (std::size_t i = lo; i < hi; ++i) {
        const double x = load(at_index(data[0], strides[0], i));
        const double y = load(at_index(data[1], strides[1], i));
        store(at_index(data[2], strides[2], i), add::sum(x, y));
      }
    };
    run_elements(n, body, ElementCost{add::kSumOperations},
                 elements_depend(data, strides, n, 2, 3));
  });
}

}  // namespace qor::numpy
