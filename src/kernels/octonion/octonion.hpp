// Octonions: the product under the fixed multiplication table, and the norm.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace qor::octonion {

// Components of an octonion: the real unit e_0 and the imaginary units e_1 .. e_7.
inline constexpr std::size_t kComponents = 8;
using Octonion = std::array<double, kComponents>;

// The product a · b (a the left factor). A short operand is the bounds failure that reading
// a[0..7] and, for each a[i] that is not ±0.0, b[0..7] would reach first; that is decided before
// any term, and whole operands then go through product_full (products.hpp). Components past the
// eighth are never read.
Octonion product(std::span<const double> a, std::span<const double> b);

// The Euclidean norm of a vector of any length: the square root of its sum of squares (so the
// empty vector's norm is -0.0, the sign of its empty sum).
double norm(std::span<const double> v);

// Rough operation counts, for a batch's grain: at most 64 products and 64 sums per product; a
// square and a sum per component of a vector of 8, and a root, per norm.
inline constexpr std::size_t kProductOperations = 2 * kComponents * kComponents;
inline constexpr std::size_t kNormOperations = 2 * kComponents + 1;

}  // namespace qor::octonion
