/*
 * Runs the octonion product on one pair or, through the same kernel, on paired batches, and maps
 * the norm over a single batch.
 */
#include "kernels/octonion/octonion.hpp"

#include <span>
#include <vector>

#include "bodies/bodies.hpp"
#include "runtime/parallel_map.hpp"

namespace qor::bodies {

Octonion octonion_mul(const FloatVec& a, const FloatVec& b) { return octonion::product(a, b); }

std::vector<Octonion> octonion_mul_n(const Vectors& a_batch, const Vectors& b_batch) {
  // Batches of 3 and 5 vectors give 3 products; the two extra right operands go unused.
  return parallel_zip_map(
      a_batch, b_batch,
      [](std::span<const double> a, std::span<const double> b) { return octonion::product(a, b); },
      ElementCost{octonion::kProductOperations});
}

FloatVec octonion_norm_n(const Vectors& batch) {
  return parallel_map(
      batch, [](std::span<const double> v) { return octonion::norm(v); },
      ElementCost{octonion::kNormOperations});
}

}  // namespace qor::bodies
