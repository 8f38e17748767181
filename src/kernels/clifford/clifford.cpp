#include "kernels/clifford/clifford.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "kernels/clifford/blade.hpp"
#include "kernels/clifford/dispatch.hpp"
#include "kernels/clifford/engines.hpp"
#include "kernels/clifford/lanes.hpp"
#include "kernels/clifford/metric.hpp"
#include "kernels/clifford/strategy.hpp"
#include "kernels/simd/route.hpp"
#include "runtime/checked.hpp"
#include "runtime/failure.hpp"

namespace qor::clifford {

namespace detail {

struct PlanAccess {
  static Plan make(Strategy strategy, std::span<const std::int8_t> signature, std::size_t pairs) {
    return Plan(signature, strategy.route, strategy.right_lists,
                strategy.factor_table && tabulates_factors(signature.size(), pairs));
  }

  static Metric metric(const Plan& plan) noexcept {
    return {plan.table_.data(), plan.table_.size() - 1, plan.squares_.data(),
            plan.factors_.empty() ? nullptr : plan.factors_.data(), plan.generators_ > kTableBits};
  }

  static simd::Route route(const Plan& plan) noexcept { return plan.route_; }
  static bool right_lists(const Plan& plan) noexcept { return plan.right_lists_; }
};

Plan plan_via(Strategy strategy, std::span<const std::int8_t> signature, std::size_t pairs) {
  return PlanAccess::make(strategy, signature, pairs);
}

std::vector<double> geometric_product_via(Strategy strategy, std::span<const double> a,
                                          std::span<const double> b,
                                          std::span<const std::int8_t> signature) {
  return plan_via(strategy, signature).product(a, b);
}

}  // namespace detail

Plan::Plan(std::span<const std::int8_t> signature, std::size_t pairs)
    : Plan(detail::PlanAccess::make({simd::chosen(), true, true}, signature, pairs)) {}

Plan::Plan(std::span<const std::int8_t> signature, simd::Route route, bool right_lists,
           bool factor_table)
    : generators_(signature.size()), route_(route), right_lists_(right_lists) {
  if (generators_ > kMaxGenerators) fail_capacity();
  for (std::size_t m = 0; m < generators_; ++m) squares_[m] = static_cast<double>(at(signature, m));
  const std::size_t table_generators = std::min<std::size_t>(generators_, detail::kTableBits);
  table_ = detail::metric_table(std::span<const double>(squares_).first(table_generators));
  if (factor_table && nan_order_fixed(generators_))
    factors_ = detail::factor_table(table_, generators_);
}

std::size_t Plan::operations_per_pair() const noexcept {
  // dim^2 terms of two products and a sum; sparse pairs cost less.
  constexpr std::size_t kTermOperations = 3;
  constexpr std::size_t kMostGenerators = (std::numeric_limits<std::size_t>::digits - 2) / 2;
  return generators_ <= kMostGenerators ? kTermOperations << (2 * generators_)
                                        : std::numeric_limits<std::size_t>::max();
}

std::size_t Plan::first_term(std::span<const double> a, std::span<const double> b) const {
  // The defined order reads a's blades ascending and, at each one that takes part, b's in full. A
  // read has no effect but its failure, and a failure discards the pair, so the failure that order
  // reaches is decided here, before any term: b's at the first left coefficient taking part, else
  // a's once its present coefficients are done.
  const std::size_t dim = dimension();
  const std::size_t present = std::min<std::size_t>(a.size(), dim);
  const std::size_t first = detail::next_taking_part(a, 0, present);
  if (first < present && b.size() < dim) static_cast<void>(at(b, b.size()));
  if (a.size() < dim) static_cast<void>(at(a, a.size()));
  return first;
}

void Plan::accumulate(std::span<const double> a, std::span<const double> b, std::size_t first,
                      double* out) const {
  const std::size_t dim = dimension();
  if (first == dim) return;  // every left coefficient is ±0.0: b is never read
  detail::multiply_with(detail::PlanAccess::route(*this), detail::PlanAccess::metric(*this),
                        a.first(dim), b.first(dim), first, out,
                        detail::PlanAccess::right_lists(*this));
}

void Plan::product(std::span<const double> a, std::span<const double> b,
                   std::span<double> out) const {
  const std::size_t dim = dimension();
  if (out.size() != dim) {
    fail("a product of " + std::to_string(dim) + " coefficients cannot fill " +
         std::to_string(out.size()));
  }
  const std::size_t first = first_term(a, b);
  std::fill(out.begin(), out.end(), +0.0);
  accumulate(a, b, first, out.data());
}

std::vector<double> Plan::product(std::span<const double> a, std::span<const double> b) const {
  // The reads are decided first; a pair that gets past them has a left operand of at least
  // dimension() coefficients, so its result is never larger than that operand.
  const std::size_t first = first_term(a, b);
  std::vector<double> out(dimension());
  accumulate(a, b, first, out.data());
  return out;
}

}  // namespace qor::clifford
