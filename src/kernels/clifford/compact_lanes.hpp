// The lane loops of the compact plans, written once for every instruction-set route: four
// products at once, a lane each. Inlined into each route's build (compact.cpp, in baseline
// x86-64 code, and compact_avx2.cpp, built for AVX2); no fused multiply-add is enabled in either,
// so every lane still rounds each product and sum on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/clifford/compact.hpp"
#include "kernels/clifford/lanes.hpp"

namespace qor::clifford::compact::lane_loops {

using clifford::detail::U4;
using clifford::detail::V4;
static_assert(clifford::detail::kLanes == kLanes);

// Whether `blocks` blocks of four hold a NaN, a register at a time.
[[gnu::always_inline]] inline bool blocks_hold_nan(const double* v, std::size_t blocks) {
  U4 any = {};
  for (std::size_t i = 0; i < blocks; ++i) {
    V4 x;
    std::memcpy(&x, v + kLanes * i, sizeof x);
    any |= (U4)(x != x);
  }
  return (any[0] | any[1] | any[2] | any[3]) != 0;
}

// The listed terms of four products at once.
template <bool kNaNs>
[[gnu::always_inline]] inline void terms_lanes(const Term* terms, const std::uint32_t* starts,
                                               std::size_t out_size, const double* a,
                                               const double* b, double* out) {
  const V4 zero = {};
  for (std::size_t o = 0; o < out_size; ++o) {
    V4 sum = {};  // +0.0, as every coefficient starts
    for (std::uint32_t i = starts[o]; i < starts[o + 1]; ++i) {
      const Term term = terms[i];
      V4 x, y;
      std::memcpy(&x, a + kLanes * term.a, sizeof x);
      std::memcpy(&y, b + kLanes * term.b, sizeof y);
      const V4 f = {term.factor, term.factor, term.factor, term.factor};
      V4 t;
      clifford::detail::times<kNaNs>(t, f * x, y);
      // Lane by lane as in Product::apply: a ±0.0 coefficient's term is +0.0 (x != 0 holds for
      // NaN).
      const U4 keep = (U4)(x != zero) & (U4)(y != zero);
      clifford::detail::add_to<kNaNs>(sum, (V4)((U4)t & keep));
    }
    std::memcpy(out + kLanes * o, &sum, sizeof sum);
  }
}

// The terms of four products with one operand fixed; as terms_lanes, less the fixed operand's
// loads, products and zero tests.
template <bool kNaNs, bool kLeft, class Fixed>
[[gnu::always_inline]] inline void fixed_lanes(const Fixed* terms, const std::uint32_t* starts,
                                               std::size_t out_size, const double* v, double* out) {
  const V4 zero = {};
  for (std::size_t o = 0; o < out_size; ++o) {
    V4 sum = {};  // +0.0, as every coefficient starts
    for (std::uint32_t i = starts[o]; i < starts[o + 1]; ++i) {
      const Fixed term = terms[i];
      V4 x;
      std::memcpy(&x, v + kLanes * term.index, sizeof x);
      V4 t;
      if constexpr (kLeft) {
        const V4 left = {term.first, term.first, term.first, term.first};
        clifford::detail::times<kNaNs>(t, left, x);
      } else {
        const V4 f = {term.first, term.first, term.first, term.first};
        const V4 right = {term.second, term.second, term.second, term.second};
        clifford::detail::times<kNaNs>(t, f * x, right);
      }
      const U4 keep = (U4)(x != zero);
      clifford::detail::add_to<kNaNs>(sum, (V4)((U4)t & keep));
    }
    std::memcpy(out + kLanes * o, &sum, sizeof sum);
  }
}

// The AVX2 route's builds (compact_avx2.cpp). fixed_lanes_avx2 is built for FixedProduct's terms.
bool blocks_hold_nan_avx2(const double* v, std::size_t blocks) noexcept;
template <bool kNaNs>
void terms_lanes_avx2(const Term* terms, const std::uint32_t* starts, std::size_t out_size,
                      const double* a, const double* b, double* out) noexcept;
template <bool kNaNs, bool kLeft, class Fixed>
void fixed_lanes_avx2(const Fixed* terms, const std::uint32_t* starts, std::size_t out_size,
                      const double* v, double* out) noexcept;

}  // namespace qor::clifford::compact::lane_loops
