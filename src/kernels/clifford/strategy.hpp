// The ways a dense product can go through the inner loops, for the differential tests: every way
// gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/clifford/clifford.hpp"
#include "kernels/simd/route.hpp"

namespace qor::clifford::detail {

struct Strategy {
  simd::Route route;
  // Whether a sparse right operand may be walked as a list of its non-zero coefficients (false:
  // every row runs over all of it).
  bool right_lists;
  // Whether the plan may tabulate the signed factor of every pair of blades once for all its pairs
  // (only where tabulates_factors holds for its pairs; false: each term computes its factor).
  bool factor_table = false;
};

// A plan whose products take `strategy`, for `pairs` pairs.
Plan plan_via(Strategy strategy, std::span<const std::int8_t> signature, std::size_t pairs = 1);

// The product of one pair by `strategy`.
std::vector<double> geometric_product_via(Strategy strategy, std::span<const double> a,
                                          std::span<const double> b,
                                          std::span<const std::int8_t> signature);

}  // namespace qor::clifford::detail
