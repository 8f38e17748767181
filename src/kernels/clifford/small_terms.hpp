// The terms of a product in a laid-out algebra (small.hpp), written once for every route: each
// lane of L holds its own pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kernels/clifford/blade.hpp"
#include "kernels/simd/lanes.hpp"

namespace qor::clifford::laid_out {

// An algebra's terms as laid out once: the signed factor of row J's term into result coefficient
// i at factors[J * dim + i]; whether no factor exceeds 1 in magnitude (`unit`); and the generators
// whose square is zero (`nulls`, a bit each), whose rows' factors are zero where J & K holds one.
struct Table {
  const double* factors;
  bool unit;
  detail::Bits nulls;
};

// ((f × a[J]) × b[K]), replaced by +0.0 where a[J] or b[K] is ±0.0 (kMasked), added into the sum.
template <class L, bool kMasked>
[[gnu::always_inline]] inline void add_term(typename L::V& sum, double factor,
                                            const typename L::V& x, const typename L::V& y,
                                            const typename L::V& x_part,
                                            const typename L::V& y_part) {
  typename L::V f, left, term;
  L::splat(f, factor);
  L::mul(left, f, x);
  L::mul(term, left, y);
  if constexpr (kMasked) L::keep(term, x_part, y_part);
  L::add(sum, term);
}

// Every result coefficient i receives row J's term for J ascending, which is the defined sum:
// skipping a term with a ±0.0 coefficient and adding +0.0 in its place give the same bits, since
// an accumulator that starts at +0.0 never becomes -0.0 and adding +0.0 changes nothing else (see
// rows.hpp). Where every coefficient is finite no mask is needed at all: a term with a ±0.0
// coefficient is then ±0.0 itself, and -0.0 leaves a sum as unchanged as +0.0 does; only an
// infinite or NaN coefficient against a zero makes a term (a NaN) that must be dropped. The sums
// of up to sixteen coefficients at a time (kChunk) stay in registers across the rows.
//
// Without masks, a row whose factors into a chunk's coefficients are all zero adds only ±0.0
// terms there and is passed over: that is row J wherever J holds a null generator that none of
// the chunk's coefficients i holds (the factor is zero where J & (J ^ i) = J & ~i holds a null
// generator). The chunk's coefficients share their bits from log2(kChunk) up, and differ in
// every pattern below, so only the null generators above those bits can pass a row over.
template <class L, std::size_t kDim, bool kMasked>
[[gnu::always_inline]] inline void pair_rows(const Table& table, const typename L::V (&x)[kDim],
                                             const typename L::V (&y)[kDim],
                                             typename L::V (&out)[kDim]) {
  using V = typename L::V;
  V x_part[kDim], y_part[kDim];
  for (std::size_t c = 0; c < kDim; ++c) {
    if constexpr (kMasked) {
      L::nonzero(x_part[c], x[c]);
      L::nonzero(y_part[c], y[c]);
    } else {
      L::splat(x_part[c], 0.0);  // unread
      L::splat(y_part[c], 0.0);
    }
  }
  // Eight sums at a time up to 32 coefficients leave registers for the terms; past that, sixteen
  // make fewer passes over the larger rows.
  constexpr std::size_t kChunk = kDim <= 32 ? (kDim < 8 ? kDim : 8) : 16;
  const detail::Bits passing_nulls = table.nulls & ~detail::Bits{kChunk - 1};
  for (std::size_t chunk = 0; chunk < kDim; chunk += kChunk) {
    V sums[kChunk];
    for (std::size_t c = 0; c < kChunk; ++c) L::splat(sums[c], +0.0);
    const detail::Bits outside = passing_nulls & ~detail::Bits{chunk};
#pragma GCC unroll 4
    for (std::size_t j = 0; j < kDim; ++j) {
      if constexpr (!kMasked) {
        if ((j & outside) != 0) continue;
      }
      const double* const row = table.factors + j * kDim + chunk;
      [&]<std::size_t... kI>(std::index_sequence<kI...>) __attribute__((always_inline)) {
        (add_term<L, kMasked>(sums[kI], row[kI], x[j], y[j ^ (chunk + kI)], x_part[j],
                              y_part[j ^ (chunk + kI)]),
         ...);
      }(std::make_index_sequence<kChunk>{});
    }
    for (std::size_t c = 0; c < kChunk; ++c) out[chunk + c] = sums[c];
  }
}

// Without masks only where the factors are `unit` (unit_factors).
template <class L, std::size_t kDim>
[[gnu::always_inline]] inline void pair_terms(const Table& table, const typename L::V (&x)[kDim],
                                              const typename L::V (&y)[kDim],
                                              typename L::V (&out)[kDim]) {
  if (!table.unit) return pair_rows<L, kDim, true>(table, x, y, out);
  typename L::V bits, more;
  L::splat(bits, 0.0);
  for (std::size_t c = 0; c < kDim; ++c) {
    L::non_finite(more, x[c]);
    L::either(bits, more);
    L::non_finite(more, y[c]);
    L::either(bits, more);
  }
  if (L::all_zero(bits)) {
    pair_rows<L, kDim, false>(table, x, y, out);
  } else {
    pair_rows<L, kDim, true>(table, x, y, out);
  }
}

// f.template operator()<2^generators>(): each algebra size up to eight generators is a build of
// its own, its loops unrolled for its coefficients.
template <class F>
[[gnu::always_inline]] inline void with_dim(std::size_t generators, F&& f) {
  switch (generators) {
    case 0:
      return f.template operator()<1>();
    case 1:
      return f.template operator()<2>();
    case 2:
      return f.template operator()<4>();
    case 3:
      return f.template operator()<8>();
    case 4:
      return f.template operator()<16>();
    case 5:
      return f.template operator()<32>();
    case 6:
      return f.template operator()<64>();
    case 7:
      return f.template operator()<128>();
    default:
      return f.template operator()<256>();
  }
}

// The AVX2 route's batch (small_avx2.cpp, built for AVX2): out[p] = a[p] · b[p] for p < n under
// the laid-out terms of an algebra of `generators` generators.
void pairs_avx2(std::size_t generators, const Table& table, simd::Strided a, simd::Strided b,
                simd::StridedOut out, std::size_t n) noexcept;

}  // namespace qor::clifford::laid_out
