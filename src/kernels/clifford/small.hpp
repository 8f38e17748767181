// Whole batches of products in small algebras (at most five generators, 32 coefficients),
// on the element-parallel routes: each lane holds its own pair, and every term of the algebra is
// laid out when the batch starts, so that a pair costs its arithmetic and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/simd/lanes.hpp"
#include "kernels/simd/route.hpp"

namespace qor::clifford {

inline constexpr std::size_t kMaxSmallGenerators = 5;

// out[p] = a[p] · b[p] for p < n under `signature` (at most kMaxSmallGenerators entries), every
// operand of 2^generators coefficients at its strides: the bits of Plan::product, where two NaNs
// meeting in one operation pass on the left one. The scalar route takes one pair at a time,
// reading it whole before writing its product (so it serves batches whose elements depend on each
// other); the vector routes read a block of pairs first, so an output must not meet another
// pair's input.
void small_product_batch(std::span<const std::int8_t> signature, simd::Strided a, simd::Strided b,
                         simd::StridedOut out, std::size_t n, simd::Route route) noexcept;

}  // namespace qor::clifford
