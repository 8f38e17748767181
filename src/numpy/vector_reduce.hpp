// The loop of the vector reductions, (n) -> (): one double per vector of any
// length (octonion_norm, norm_squared).
#pragma once

#include "numpy/loop.hpp"

#include <cstddef>
#include <span>
#include <vector>

#include "batch/elements.hpp"
#include "numpy/strided.hpp"

namespace qor::numpy {

template <double (*Kernel)(std::span<const double>)>
int vector_reduce_loop(const char* name, char* const* data, LoopArgs dimensions, LoopArgs strides) {
  const auto n = static_cast<std::size_t>(dimensions[0]);
  const auto length = static_cast<std::size_t>(dimensions[1]);
  return guarded(name, [&] {
    const auto body = [&](std::size_t lo, std::size_t hi) {
      std::vector<double> scratch;
      for (std::size_t i = lo; i < hi; ++i) {
        const auto v = vector_at(at_index(data[0], strides[0], i), strides[2], length, scratch);
        store(at_index(data[1], strides[1], i), Kernel(v));
      }
    };
    // A square and a sum per component (and a root per norm).
    run_elements(n, body, ElementCost{2 * length + 1}, n > 1 && strides[1] == 0);
  });
}

}  // namespace qor::numpy
