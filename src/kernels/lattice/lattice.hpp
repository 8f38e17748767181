// Lattice norms: the minimal squared norms of E8 and Leech, and the squared norm of a point.
#pragma once

#include <cstddef>
#include <span>

namespace qor::lattice {

// Squared norm of the minimal vectors of E8: 2.0.
double e8_min_norm_squared();

// Squared norm of the minimal vectors of the Leech lattice: 4.0.
double leech_min_norm_squared();

// The squared Euclidean norm of a point of any length: the sum of squares in index order from
// -0.0, so an empty point gives -0.0.
double norm_squared(std::span<const double> p);

// The points of E8 have 8 coordinates; each costs a square and a sum (for a batch's grain).
inline constexpr std::size_t kE8Dimension = 8;
inline constexpr std::size_t kNormSquaredOperations = 2 * kE8Dimension;

}  // namespace qor::lattice
