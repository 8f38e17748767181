// Blade indices and the reordering sign of a product of two blades.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "kernels/clifford/limits.hpp"

namespace qor::clifford::detail {

inline constexpr double kOne = 1.0;  // the metric factor of no generators
static_assert(std::bit_cast<Bits>(kOne) == 0x3FF0'0000'0000'0000);

inline constexpr Bits kSignBit = Bits{1} << 63;
static_assert(std::bit_cast<Bits>(-0.0) == kSignBit);
static_assert(std::bit_cast<Bits>(+0.0) == 0);

// ---------------------------------------------------------------------------------------------
// Reordering sign.
//
// Bringing the generators of J · K into increasing order moves each g_q of K left past every g_p of
// J with p > q, one sign flip each, so the sign is the parity of the sum over q in K of
// popcount(J >> (q + 1)). Modulo 2 that is the parity of K & reorder_mask(J), where bit q of the
// mask is the parity of J's bits above q: one parity per term instead of one popcount per bit of K.

[[gnu::always_inline]] constexpr Bits reorder_mask(Bits j) {
  Bits m = j >> 1;  // bit q: whether g_(q+1) is in J
  // Prefix xor towards bit 0, doubling the span each step: afterwards bit q is the parity of every
  // bit of J above q.
  m ^= m >> 1;
  m ^= m >> 2;
  m ^= m >> 4;
  m ^= m >> 8;
  m ^= m >> 16;
  m ^= m >> 32;
  static_assert(std::numeric_limits<Bits>::digits == 64);
  return m;
}

// The sign bit when v has an odd number of set bits, else 0. (The builtin expands inline even
// without a popcount instruction, where a popcount becomes a library call.)
[[gnu::always_inline]] constexpr Bits sign_if_odd(Bits v) {
  return static_cast<Bits>(__builtin_parityll(v)) << 63;
}

// The swap count as defined, summed bit by bit; only for checking reorder_mask.
constexpr unsigned swap_count(Bits j, Bits k) {
  unsigned c = 0;
  for (unsigned q = 0; q < std::numeric_limits<Bits>::digits; ++q)
    if ((k >> q & 1) != 0) c += static_cast<unsigned>(std::popcount(j >> q >> 1));
  return c;
}

constexpr bool reorder_mask_matches_swap_count() {
  // Every pair of blades over 6 generators, and the same moved up to the top generators.
  constexpr unsigned kLowBits = 6;
  constexpr unsigned kTopShift = kMaxGenerators - kLowBits;
  for (Bits j = 0; j < (Bits{1} << kLowBits); ++j) {
    for (Bits k = 0; k < (Bits{1} << kLowBits); ++k) {
      for (const unsigned shift : {0u, kTopShift}) {
        const Bits jj = j << shift | (j & 1);
        const Bits kk = k << shift | (k >> 1 & 1);
        if ((sign_if_odd(kk & reorder_mask(jj)) != 0) != (swap_count(jj, kk) % 2 != 0))
          return false;
      }
    }
  }
  return true;
}
static_assert(reorder_mask_matches_swap_count());

// v with its sign flipped when `sign` is the sign bit: exactly v × (−1.0), for every v.
[[gnu::always_inline]] inline double with_sign(double v, Bits sign) {
  return std::bit_cast<double>(std::bit_cast<Bits>(v) ^ sign);
}

// A coefficient takes part in the product unless it compares equal to zero. ±0.0 are the only
// doubles whose bits are all zero below the sign; a NaN takes part.
[[gnu::always_inline]] constexpr bool takes_part(double v) {
  return (std::bit_cast<Bits>(v) << 1) != 0;
}
static_assert(!takes_part(+0.0) && !takes_part(-0.0));
static_assert(takes_part(std::numeric_limits<double>::quiet_NaN()));
static_assert(takes_part(std::numeric_limits<double>::denorm_min()));
static_assert(takes_part(-std::numeric_limits<double>::denorm_min()));
static_assert(takes_part(-std::numeric_limits<double>::infinity()));

}  // namespace qor::clifford::detail
