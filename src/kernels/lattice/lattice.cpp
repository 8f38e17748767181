#include "kernels/lattice/lattice.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/sum_of_squares.hpp"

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

double norm_squared(std::span<const double> p) { return sum_of_squares(p); }

}  // namespace qor::lattice
