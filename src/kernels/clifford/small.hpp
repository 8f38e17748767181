// Whole batches of products in small and mid-sized algebras (at most eight generators, 256
// coefficients), on the element-parallel routes: each lane holds its own pair, and every term of
// the algebra is laid out when the batch starts, so that a pair costs its arithmetic and nothing
// else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/simd/lanes.hpp"
#include "kernels/simd/route.hpp"

namespace qor::clifford {

// Algebras up to this size take the laid-out terms for any batch, even of one pair: laying them
// out costs less than a product.
inline constexpr std::size_t kMaxSmallGenerators = 5;

// Larger algebras up to kMaxLaidOutGenerators take them for batches of kLaidOutPairs or more:
// there the table of signed factors (dim^2 doubles, 512 KiB at eight generators, which a core's
// second-level cache still holds) costs about as much as a few products.
inline constexpr std::size_t kMaxLaidOutGenerators = 8;
inline constexpr std::size_t kLaidOutPairs = 32;

// Whether a batch of `pairs` pairs sharing one signature of `generators` entries takes
// product_batch.
constexpr bool lays_out(std::size_t generators, std::size_t pairs) noexcept {
  return generators <= kMaxSmallGenerators ||
         (generators <= kMaxLaidOutGenerators && pairs >= kLaidOutPairs);
}

// out[p] = a[p] · b[p] for p < n under `signature` (at most kMaxLaidOutGenerators entries), every
// operand of 2^generators coefficients at its strides: the bits of Plan::product, where two NaNs
// meeting in one operation pass on the left one. The scalar route takes one pair at a time,
// reading it whole before writing its product (so it serves batches whose elements depend on each
// other); the vector routes read a block of pairs first, so an output must not meet another
// pair's input. Above kMaxSmallGenerators it allocates the table it lays out (LaidOutTerms).
void small_product_batch(std::span<const std::int8_t> signature, simd::Strided a, simd::Strided b,
                         simd::StridedOut out, std::size_t n, simd::Route route);

// The terms of one signature laid out once, for the batches of a call (each a slice of its pairs,
// from many threads at once: a const call reads only).
class LaidOutTerms {
 public:
  // At most kMaxLaidOutGenerators entries.
  explicit LaidOutTerms(std::span<const std::int8_t> signature);

  // small_product_batch's products, without laying the terms out again.
  void product_batch(simd::Strided a, simd::Strided b, simd::StridedOut out, std::size_t n,
                     simd::Route route) const noexcept;

 private:
  std::size_t generators_;
  bool unit_;                         // whether no factor exceeds 1 in magnitude
  std::uint64_t nulls_;               // the generators whose square is zero, a bit each
  std::uint64_t varying_;             // the generators a chunk of coefficients varies in
  std::vector<std::uint16_t> order_;  // the coefficients in chunk order
  std::vector<double> factors_;       // laid out by chunk
};

}  // namespace qor::clifford
