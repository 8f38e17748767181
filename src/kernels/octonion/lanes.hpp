// The 64 terms of an octonion product in one fixed sequence, written once for every route: each
// lane of L holds its own pair.
//
// Terms are never branched around. A term whose factor compares equal to zero is computed and
// replaced by +0.0 instead: the accumulators start at +0.0 and under round-to-nearest a sum is
// -0.0 only when both addends are, so an accumulator is never -0.0, and adding +0.0 leaves every
// other value as it is, ±inf and each NaN included. A skipped term and a +0.0 term therefore give
// the same bits; the masks keep the terms of a NaN factor (a NaN compares unequal to zero).
//
// Where every factor is finite, the masks are not needed at all: a term with a ±0.0 factor is then
// itself ±0.0, and adding -0.0 to an accumulator leaves it as unchanged as +0.0 does. Only an
// infinite or NaN factor against a zero makes a term (a NaN) that must be dropped, so the masks
// are applied to the blocks that hold one (`kMasked`), and the choice is made per block of pairs.
//
// A term of sign -1 is subtracted: sum + ((-1.0 × x) × y) and sum - (x × y) are the same double
// for every x, y and sum, since negation is exact and rounding is symmetric in sign, and where a
// NaN is involved both pass on the same one with the same bits (-1.0 × NaN is that NaN, not its
// negation, and a NaN subtrahend comes through a subtraction unchanged).
//
// The accumulators are eight locals indexed by constants, kept in registers; the right factors
// are read from memory by the products, which leaves registers for the sums.
#pragma once

#include <cstddef>
#include <utility>

#include "kernels/octonion/octonion.hpp"
#include "kernels/octonion/table.hpp"
#include "kernels/simd/lanes.hpp"

namespace qor::octonion::detail {

template <class L>
using Components = typename L::V[kComponents];

// Whether every factor of the block is finite, so the terms need no masks.
template <class L>
[[gnu::always_inline]] inline bool all_finite(const Components<L>& x, const Components<L>& y) {
  typename L::V bits, more;
  L::non_finite(bits, x[0]);
  [&]<std::size_t... kI>(std::index_sequence<kI...>) __attribute__((always_inline)) {
    ((L::non_finite(more, x[kI + 1]), L::either(bits, more)), ...);
    ((L::non_finite(more, y[kI]), L::either(bits, more)), ...);
  }(std::make_index_sequence<kComponents - 1>{});
  L::non_finite(more, y[kComponents - 1]);
  L::either(bits, more);
  return L::all_zero(bits);
}

// The term of x[i] and y[j], added into (or, of sign -1, subtracted from) its component.
template <class L, bool kMasked, std::size_t i, std::size_t j>
[[gnu::always_inline]] inline void add_term(const typename L::V& x, const typename L::V& x_part,
                                            const Components<L>& y, const Components<L>& y_part,
                                            Components<L>& out) {
  constexpr Unit u = kTable[i][j];
  typename L::V term;
  L::mul(term, x, y[j]);
  if constexpr (kMasked) L::keep(term, x_part, y_part[j]);
  if constexpr (u.s > 0) {
    L::add(out[u.k], term);
  } else {
    L::sub(out[u.k], term);
  }
}

// Row i: the terms of x[i], one into each component.
template <class L, bool kMasked, std::size_t i>
[[gnu::always_inline]] inline void add_row(const Components<L>& x, const Components<L>& y,
                                           const Components<L>& y_part, Components<L>& out) {
  typename L::V x_part;
  if constexpr (kMasked) {
    L::nonzero(x_part, x[i]);
  } else {
    L::splat(x_part, +0.0);  // unread
  }
  [&]<std::size_t... kJ>(std::index_sequence<kJ...>) __attribute__((always_inline)) {
    (add_term<L, kMasked, i, kJ>(x[i], x_part, y, y_part, out), ...);
  }(std::make_index_sequence<kComponents>{});
}

// out[k] receives the terms (s × x[i]) × y[j] with e_i · e_j = s · e_k, rows in ascending i.
template <class L, bool kMasked>
[[gnu::always_inline]] inline void product_rows(const Components<L>& x, const Components<L>& y,
                                                Components<L>& out) {
  Components<L> y_part;  // all ones where y[j] takes part (only with kMasked)
  [&]<std::size_t... kI>(std::index_sequence<kI...>) __attribute__((always_inline)) {
    if constexpr (kMasked) {
      (L::nonzero(y_part[kI], y[kI]), ...);
    } else {
      (L::splat(y_part[kI], +0.0), ...);  // unread
    }
    (L::splat(out[kI], +0.0), ...);
    (add_row<L, kMasked, kI>(x, y, y_part, out), ...);
  }(std::make_index_sequence<kComponents>{});
}

template <class L>
[[gnu::always_inline]] inline void product_terms(const Components<L>& x, const Components<L>& y,
                                                 Components<L>& out) {
  if (all_finite<L>(x, y)) {
    product_rows<L, false>(x, y, out);
  } else {
    product_rows<L, true>(x, y, out);
  }
}

// The AVX2 route's batch (products_avx2.cpp, built for AVX2): the contract of products().
void product_avx2(simd::Strided a, simd::Strided b, simd::StridedOut out, std::size_t n) noexcept;

}  // namespace qor::octonion::detail
