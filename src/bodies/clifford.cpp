#include "kernels/clifford/clifford.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "bodies/bodies.hpp"
#include "kernels/clifford/engines.hpp"
#include "kernels/clifford/laid_out.hpp"
#include "kernels/simd/route.hpp"
#include "runtime/parallel_map.hpp"
#include "runtime/pool.hpp"

namespace qor::bodies {

std::vector<std::vector<double>> geometric_product_n(const Vectors& a, const Vectors& b,
                                                     const Signature& signature) {
  // The pool exists before the plan is made, as for every batch call.
  pool::threads();
  // The plan is shared read-only by every pair; with no pairs there is nothing to plan. The pairs
  // are vectors of their own, one at a time.
  const std::size_t pairs = std::min(a.size(), b.size());
  const clifford::Engine engine = clifford::choose_engine({signature.size(), pairs});
  std::optional<clifford::Plan> plan;
  std::optional<clifford::LaidOutTerms> terms;
  if (pairs != 0) {
    plan.emplace(signature, pairs);
    // The terms qor_numpy's loops take, laid out once for the call.
    if (engine == clifford::Engine::laid_out) terms.emplace(signature);
  }
  const ElementCost cost{plan ? plan->operations_per_pair() : ElementCost::kLeafWork};
  // Where the operands are whole; a short operand keeps the plan's checked reads (its failure, or
  // for a left operand of zeros, a product of zeros).
  const std::size_t dim = std::size_t{1} << std::min(signature.size(), std::size_t{63});
  return parallel_zip_map(
      a, b,
      [&](std::span<const double> left, std::span<const double> right) {
        if (terms && left.size() >= dim && right.size() >= dim) {
          std::vector<double> out(dim);
          constexpr std::ptrdiff_t kPacked = sizeof(double);
          terms->products({reinterpret_cast<const char*>(left.data()), 0, kPacked},
                          {reinterpret_cast<const char*>(right.data()), 0, kPacked},
                          {reinterpret_cast<char*>(out.data()), 0, kPacked}, 1,
                          simd::Route::scalar);
          return out;
        }
        return plan->product(left, right);
      },
      cost);
}

}  // namespace qor::bodies
