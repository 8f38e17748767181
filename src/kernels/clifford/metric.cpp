/*
 * Builds the tables that the product's rows read: one of metric factors by blade, grown by
 * doubling, and one of signed factors by blade pair, filled from the first.
 */
#include "kernels/clifford/metric.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "kernels/clifford/blade.hpp"

namespace qor::clifford::detail {

std::vector<double> metric_table(std::span<const double> squares) {
  std::vector<double> table(std::size_t{1} << squares.size());
  table[0] = kOne;
  // The blades whose top generator is g_m are those below 2^m with g_m added last.
  for (std::size_t m = 0; m < squares.size(); ++m) {
    const std::size_t top = std::size_t{1} << m;
    // With squares {1, -1} the table grows from {1} to {1, 1}, then to {1, 1, -1, -1}.
    for (std::size_t below = 0; below < top; ++below)
      table[top + below] = table[below] * squares[m];
  }
  return table;
}

std::vector<double> factor_table(std::span<const double> table, std::size_t generators) {
  const Bits n = Bits{1} << generators;
  const Bits width = std::min<Bits>(n, kFactorChunk);
  std::vector<double> factors(n * n);
  for (Bits j = 0; j < n; ++j) {
    const Bits mask = reorder_mask(j);
    for (Bits i = 0; i < n; ++i) {
      const Bits k = i ^ j;
      // For n = 64 and width = 32, i = 37 and j = 2 land at 32 * 64 + 2 * 32 + 5 = 2117.
      factors[(i - i % width) * n + j * width + i % width] =
          with_sign(table[j & k], sign_if_odd(k & mask));
    }
  }
  return factors;
}

}  // namespace qor::clifford::detail
