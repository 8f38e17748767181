// qor_numpy's octonion loops: the product of pairs and the norm of vectors.
#include "numpy/loop.hpp"

#include <cstddef>

#include "kernels/octonion/octonion.hpp"
#include "kernels/octonion/products.hpp"
#include "kernels/squares/sums.hpp"
#include "numpy/element_order.hpp"
#include "numpy/loops.hpp"
#include "numpy/vector_reduce.hpp"
#include "runtime/elements.hpp"

namespace qor::numpy {

// NumPy passes the batch length in dimensions[0], the byte steps between elements in strides[0] to
// strides[2], and the steps between the eight components in strides[3] to strides[5], in operand
// order a, b, out.
int octonion_mul_loop(PyArrayMethod_Context*, char* const* data, LoopArgs dimensions,
                      LoopArgs strides, NpyAuxData*) {
  const auto n = static_cast<std::size_t>(dimensions[0]);
  return guarded("octonion_mul", [&] {
    constexpr std::size_t k8 = octonion::kComponents;
    const simd::Strided a = {data[0], strides[0], strides[3]};
    const simd::Strided b = {data[1], strides[1], strides[4]};
    const simd::StridedOut out = {data[2], strides[2], strides[5]};
    // The same answer feeds both the route and the split, so the two cannot disagree about whether
    // elements must run in order.
    const bool in_order = elements_depend(out, k8, {a, b}, k8, n);
    const simd::Route route = route_for(in_order);
    // Handles elements lo up to but not including hi: lo = 100 and hi = 150 make 50 products, with
    // all three operands moved on by 100 elements.
    const auto body = [&](std::size_t lo, std::size_t hi) {
      octonion::products(from(a, lo), from(b, lo), from(out, lo), hi - lo, route);
    };
    run_elements(n, body, ElementCost{octonion::kProductOperations}, in_order);
  });
}

int octonion_norm_loop(PyArrayMethod_Context*, char* const* data, LoopArgs dimensions,
                       LoopArgs strides, NpyAuxData*) {
  return vector_reduce_loop("octonion_norm", squares::Finish::root, data, dimensions, strides);
}

}  // namespace qor::numpy
