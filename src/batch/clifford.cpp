#include "kernels/clifford/clifford.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "batch/bodies.hpp"
#include "kernels/clifford/small.hpp"
#include "kernels/simd/route.hpp"
#include "runtime/parallel_map.hpp"
#include "runtime/pool.hpp"

namespace qor::bodies {

std::vector<std::vector<double>> geometric_product_n(const Batch& a, const Batch& b,
                                                     const Signature& signature) {
  // The pool exists before the plan is made, as for every batch call.
  pool::threads();
  // The plan is shared read-only by every pair; with no pairs there is nothing to plan.
  const std::size_t pairs = std::min(a.size(), b.size());
  std::optional<clifford::Plan> plan;
  if (pairs != 0) plan.emplace(signature, pairs);
  const ElementCost cost{plan ? plan->operations_per_pair() : ElementCost::kLeafWork};
  // Small algebras take the terms qor_numpy's loops take, where the operands are whole; a short
  // operand keeps the plan's checked reads (its failure, or for a left operand of zeros, a product
  // of zeros).
  const bool small = signature.size() <= clifford::kMaxSmallGenerators;
  const std::size_t dim = std::size_t{1} << std::min(signature.size(), std::size_t{63});
  return parallel_zip_map(
      a, b,
      [&](std::span<const double> left, std::span<const double> right) {
        if (small && left.size() >= dim && right.size() >= dim) {
          std::vector<double> out(dim);
          constexpr std::ptrdiff_t kPacked = sizeof(double);
          clifford::small_product_batch(
              signature, {reinterpret_cast<const char*>(left.data()), 0, kPacked},
              {reinterpret_cast<const char*>(right.data()), 0, kPacked},
              {reinterpret_cast<char*>(out.data()), 0, kPacked}, 1, simd::Route::scalar);
          return out;
        }
        return plan->product(left, right);
      },
      cost);
}

}  // namespace qor::bodies
