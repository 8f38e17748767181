#include "kernels/octonion/octonion.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include "kernels/octonion/products.hpp"
#include "kernels/octonion/table.hpp"
#include "kernels/sum_of_squares.hpp"
#include "runtime/checked.hpp"

namespace qor::octonion {

Octonion product(std::span<const double> a, std::span<const double> b) {
  // The defined order reads a[i] and, where it is not ±0.0, b[0..7], for ascending i. A read has
  // no effect but its failure, so the failure that order reaches is decided first: b's at the
  // first a[i] that takes part, else a's past its last component. A NaN takes part.
  const std::size_t present = std::min(a.size(), kComponents);
  std::size_t first = 0;
  while (first < present && at(a, first) == 0.0) ++first;
  if (first < present && b.size() < kComponents) static_cast<void>(at(b, b.size()));
  if (a.size() < kComponents) static_cast<void>(at(a, a.size()));
  // Every left component is ±0.0: b is never read, and every sum stays +0.0.
  if (first == kComponents) return Octonion{+0.0, +0.0, +0.0, +0.0, +0.0, +0.0, +0.0, +0.0};
  return product_full(a.data(), b.data());
}

// sqrt(-0.0) is -0.0: the empty vector's norm keeps the sign of its empty sum.
double norm(std::span<const double> v) { return std::sqrt(sum_of_squares(v)); }

}  // namespace qor::octonion
