// The inner loops of one pair: which rows run, each in the build of the instruction-set route.
#pragma once

#include <cstddef>
#include <span>

#include "kernels/clifford/metric.hpp"
#include "kernels/simd/route.hpp"

namespace qor::clifford::detail {

// The rows of a pair from its first left coefficient that takes part; a and b hold exactly the
// algebra's dimension of coefficients each, and out starts at +0.0.
void multiply_with(simd::Route route, const Metric& metric, std::span<const double> a,
                   std::span<const double> b, std::size_t first, double* out, bool right_lists);

}  // namespace qor::clifford::detail
