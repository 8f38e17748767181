#include "kernels/lattice/lattice.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/sum_of_squares.hpp"
#include "runtime/parallel_map.hpp"

namespace qor::lattice {
namespace {

// The roots of E8, such as (1, 1, 0, ..., 0) and (1/2, ..., 1/2), have squared norm 2; the
// Leech lattice has no vectors of norm 2 and its minimal vectors have squared norm 4.
inline constexpr double kE8MinNormSquared = 2.0;
static_assert(std::bit_cast<std::uint64_t>(kE8MinNormSquared) == 0x4000000000000000ull);

inline constexpr double kLeechMinNormSquared = 4.0;
static_assert(std::bit_cast<std::uint64_t>(kLeechMinNormSquared) == 0x4010000000000000ull);

}  // namespace

double e8_min_norm_squared() { return kE8MinNormSquared; }

double leech_min_norm_squared() { return kLeechMinNormSquared; }

// The points of E8 have 8 coordinates; each costs a square and a sum.
inline constexpr std::size_t kE8Dimension = 8;
inline constexpr Grain kNormGrain{2 * kE8Dimension};

FloatVec e8_norms_squared_n(const Batch& points) {
  return parallel_map(
      points, [](std::span<const double> p) { return sum_of_squares(p); }, kNormGrain);
}

}  // namespace qor::lattice
