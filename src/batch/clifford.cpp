#include "kernels/clifford/clifford.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "batch/bodies.hpp"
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
  return parallel_zip_map(
      a, b,
      [&plan](std::span<const double> left, std::span<const double> right) {
        return plan->product(left, right);
      },
      cost);
}

}  // namespace qor::bodies
