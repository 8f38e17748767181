// qor_numpy's octonion loops: the product of pairs and the norm of vectors.
#include "numpy/loop.hpp"

#include <array>
#include <cstddef>

#include "batch/elements.hpp"
#include "kernels/octonion/octonion.hpp"
#include "numpy/loops.hpp"
#include "numpy/strided.hpp"
#include "numpy/vector_reduce.hpp"

namespace qor::numpy {

int octonion_mul_loop(PyArrayMethod_Context*, char* const* data, LoopArgs dimensions,
                      LoopArgs strides, NpyAuxData*) {
  const auto n = static_cast<std::size_t>(dimensions[0]);
  return guarded("octonion_mul", [&] {
    const auto body = [&](std::size_t lo, std::size_t hi) {
      std::array<double, octonion::kComponents> a;
      std::array<double, octonion::kComponents> b;
      for (std::size_t i = lo; i < hi; ++i) {
        // Both operands are copied in before the product is written out, so
        // an output that is one of the inputs gets the right product.
        gather(at_index(data[0], strides[0], i), strides[3], a);
        gather(at_index(data[1], strides[1], i), strides[4], b);
        const auto product = octonion::product(a, b);
        scatter(product, at_index(data[2], strides[2], i), strides[5]);
      }
    };
    run_elements(n, body, ElementCost{octonion::kProductOperations}, n > 1 && strides[2] == 0);
  });
}

int octonion_norm_loop(PyArrayMethod_Context*, char* const* data, LoopArgs dimensions,
                       LoopArgs strides, NpyAuxData*) {
  return vector_reduce_loop<&octonion::norm>("octonion_norm", data, dimensions, strides);
}

}  // namespace qor::numpy
