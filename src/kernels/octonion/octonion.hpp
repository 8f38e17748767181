// Octonions: the product under the fixed multiplication table, and batch norms.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "kernels/types.hpp"

namespace qor::octonion {

// Components of an octonion: the real unit e_0 and the imaginary units e_1 .. e_7.
inline constexpr std::size_t kComponents = std::tuple_size_v<Octonion>;
static_assert(kComponents == 8);

// The product a · b (a the left factor). Reads a[0..7] and, for each a[i] that is not ±0.0,
// b[0..7], each through a checked read just before use: a short operand is the bounds failure at
// the first missing component reached. Components past the eighth are never read.
Octonion _mul(std::span<const double> a, std::span<const double> b);

Octonion octonion_mul(const FloatVec& a, const FloatVec& b);

// Products of a_batch[p] · b_batch[p] for p below the shorter length.
std::vector<Octonion> octonion_mul_n(const Batch& a_batch, const Batch& b_batch);

// Euclidean norm of every vector, of any length: the square root of its sum of squares.
FloatVec octonion_norm_n(const Batch& batch);

}  // namespace qor::octonion
