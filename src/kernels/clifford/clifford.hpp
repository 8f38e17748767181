// Clifford algebra: the geometric product of multivectors indexed by blade bitmask.
//
// Bit m of a coefficient's index says whether generator g_m is a factor of its blade (blades are
// products of their generators in increasing m), and g_m · g_m is signature[m] taken as a double.
// Products are exact to the bit of the defined order of operations: every term is
// ((reordering sign × metric entries in increasing m) × a[J]) × b[K], added into out[J xor K]
// from +0.0 in ascending J, with each ±0.0 coefficient of either operand left out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/clifford/limits.hpp"
#include "kernels/simd/route.hpp"

namespace qor::clifford {

namespace detail {
struct PlanAccess;
}

// What a call shares among its pairs: the algebra's size, its metric table and the route its
// products take (the process's instruction-set route, simd::chosen()). Const methods are safe from
// many threads at once.
class Plan {
 public:
  // Reads every signature entry once. More than kMaxGenerators generators is the
  // capacity-overflow failure before anything is read or allocated. `pairs` is how many pairs the
  // caller will multiply with this plan: it decides whether the signed factors of a small algebra
  // are tabulated (tabulates_factors, engines.hpp), which only speed depends on, never a bit of
  // any result.
  explicit Plan(std::span<const std::int8_t> signature, std::size_t pairs = 1);

  std::size_t generators() const noexcept { return generators_; }
  std::size_t dimension() const noexcept { return std::size_t{1} << generators_; }

  // Writes all dimension() coefficients of a · b into out (out.size() must be dimension()). A
  // short operand is the bounds failure that reading in the defined order reaches: the left
  // operand's blades ascending, the right operand's in full at each left coefficient that is not
  // ±0.0. Coefficients past dimension() are never read.
  void product(std::span<const double> a, std::span<const double> b, std::span<double> out) const;

  // a · b as a new vector of dimension() coefficients. A short operand fails before the result is
  // allocated: a pair that cannot succeed costs nothing, however large its algebra.
  std::vector<double> product(std::span<const double> a, std::span<const double> b) const;

  // A dense pair's terms, three operations each (for a batch's grain); saturates.
  std::size_t operations_per_pair() const noexcept;

 private:
  friend struct detail::PlanAccess;
  // Makes the read that fails, if any, and returns the first left coefficient that takes part
  // (dimension() if none does, and then b is never read).
  std::size_t first_term(std::span<const double> a, std::span<const double> b) const;
  void accumulate(std::span<const double> a, std::span<const double> b, std::size_t first,
                  double* out) const;
  Plan(std::span<const std::int8_t> signature, simd::Route route, bool right_lists,
       bool factor_table);

  std::size_t generators_;
  simd::Route route_;  // the instruction-set route of the inner loops (simd::chosen())
  bool right_lists_;   // whether a sparse right operand may be walked as a list
  std::array<double, kMaxGenerators> squares_{};
  std::vector<double> table_;
  std::vector<double> factors_;  // empty unless tabulated
};

}  // namespace qor::clifford
