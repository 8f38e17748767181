// Whole batches of products in the laid-out algebras (up to kMaxLaidOutGenerators, eight
// generators, 256 coefficients; engines.hpp says which batches take them), on the
// element-parallel routes: each lane holds its own pair, and every term of the algebra is laid
// out when the call starts, so that a pair costs its arithmetic and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/clifford/engines.hpp"
#include "kernels/simd/lanes.hpp"
#include "kernels/simd/route.hpp"

namespace qor::clifford {

// The terms of one signature laid out once, for the batches of a call (each a slice of its pairs,
// from many threads at once: a const call reads only).
class LaidOutTerms {
 public:
  // At most kMaxLaidOutGenerators entries.
  explicit LaidOutTerms(std::span<const std::int8_t> signature);

  // out[p] = a[p] · b[p] for p < n, every operand of 2^generators coefficients at its strides:
  // the bits of Plan::product, where two NaNs meeting in one operation pass on the left one. The
  // scalar route takes one pair at a time, reading it whole before writing its product (so it
  // serves batches whose elements depend on each other); the vector routes read a block of pairs
  // first, so an output must not meet another pair's input.
  void products(simd::Strided a, simd::Strided b, simd::StridedOut out, std::size_t n,
                simd::Route route) const noexcept;

 private:
  std::size_t generators_;
  bool unit_;                         // whether no factor exceeds 1 in magnitude
  std::uint64_t nulls_;               // the generators whose square is zero, a bit each
  std::uint64_t varying_;             // the generators a chunk of coefficients varies in
  std::vector<std::uint16_t> order_;  // the coefficients in chunk order
  std::vector<double> factors_;       // laid out by chunk
};

// LaidOutTerms(signature).products(...) for a signature of at most kMaxSmallGenerators entries,
// with the terms laid out on the stack: for pairs of their own signatures, one at a time.
void laid_out_products(std::span<const std::int8_t> signature, simd::Strided a, simd::Strided b,
                       simd::StridedOut out, std::size_t n, simd::Route route);

}  // namespace qor::clifford
