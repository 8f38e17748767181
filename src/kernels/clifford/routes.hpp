// The routes a product can take through the inner loops, for the differential tests: every route
// gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/clifford/clifford.hpp"

namespace qor::clifford::detail {

// The instruction sets the inner loops are built for.
enum class Isa { portable, avx2 };

bool supported(Isa isa) noexcept;

// The best instruction set this machine supports (decided once).
Isa best_isa() noexcept;

// The algebras whose batches may tabulate their factors, so that a pair's route depends on the
// size of its batch. There, where two NaNs meet in a term or a sum, every route passes on the same
// one (the left), so that a pair's bits never depend on its batch; elsewhere the route depends on
// the pair alone.
inline constexpr std::size_t kMinTabulatedGenerators = 2;
inline constexpr std::size_t kMaxTabulatedGenerators = 8;

// Tabulating costs about as much as a few products, so batches of fewer pairs do without.
inline constexpr std::size_t kFactorTablePairs = 32;

struct Route {
  Isa isa;
  // Whether a sparse right operand may be walked as a list of its non-zero coefficients (false:
  // every row runs over all of it).
  bool right_lists;
  // Whether the plan may tabulate the signed factor of every pair of blades once for all its pairs
  // (only small algebras of batches of kFactorTablePairs or more do; false: each term computes its
  // factor).
  bool factor_table = false;
};

// A plan whose products take `route`, for `pairs` pairs.
Plan plan_via(Route route, std::span<const std::int8_t> signature, std::size_t pairs = 1);

// The product of one pair by `route`.
std::vector<double> geometric_product_via(Route route, std::span<const double> a,
                                          std::span<const double> b,
                                          std::span<const std::int8_t> signature);

}  // namespace qor::clifford::detail
