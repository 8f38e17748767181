// The loop of the vector reductions, (n) -> (): one double per vector of any
// length (octonion_norm, norm_squared), a block of vectors at a time.
#pragma once

#include "numpy/loop.hpp"

#include <cstddef>

#include "kernels/squares/sums.hpp"
#include "numpy/element_order.hpp"
#include "runtime/elements.hpp"

namespace qor::numpy {

inline int vector_reduce_loop(const char* name, squares::Finish finish, char* const* data,
                              LoopArgs dimensions, LoopArgs strides) {
  const auto n = static_cast<std::size_t>(dimensions[0]);
  const auto length = static_cast<std::size_t>(dimensions[1]);
  return guarded(name, [&] {
    const simd::Strided v = {data[0], strides[0], strides[2]};
    const simd::StridedOut out = {data[1], strides[1], 0};
    const bool in_order = elements_depend(out, 1, {v}, length, n);
    const simd::Route route = route_for(in_order);
    const auto body = [&](std::size_t lo, std::size_t hi) {
      squares::sums_of_squares(from(v, lo), length, from(out, lo), hi - lo, finish, route);
    };
    // A square and a sum per component (and a root per norm).
    run_elements(n, body, ElementCost{2 * length + 1}, in_order);
  });
}

}  // namespace qor::numpy
