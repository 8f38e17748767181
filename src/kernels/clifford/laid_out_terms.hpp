// The terms of a product in a laid-out algebra (laid_out.hpp), written once for every route: each
// lane of L holds its own pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kernels/clifford/blade.hpp"
#include "kernels/simd/lanes.hpp"

namespace qor::clifford::laid_out {

// How many result coefficients share one pass over the rows: eight up to 32 coefficients, which
// leaves registers for the terms; sixteen past that, fewer passes over the larger rows.
constexpr std::size_t chunk_of(std::size_t dim) { return dim <= 32 ? (dim < 8 ? dim : 8) : 16; }

// An algebra's terms as laid out once. The result coefficients are taken chunk_of(dim) at a time,
// in `order`: the members of a chunk differ in the generators of `varying` (log2 chunk_of(dim)
// of them, the lowest with a nonzero square first) and share every other bit. Row J's factor into
// the coefficient order[c0 + t] of the chunk from c0 is factors[c0 * dim + J * chunk + t].
// `unit`: no factor exceeds 1 in magnitude. `nulls`: the generators whose square is zero, a bit
// each.
struct Table {
  const double* factors;
  const std::uint16_t* order;
  bool unit;
  Bits nulls;
  Bits varying;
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
// generator). The chunk's coefficients take every pattern of the varying generators, so only a
// null generator outside them, which the chunk does not hold, passes a row over; the chunks vary
// in the generators of nonzero square where there are enough, so that every null one can.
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
  constexpr std::size_t kChunk = chunk_of(kDim);
  for (std::size_t c0 = 0; c0 < kDim; c0 += kChunk) {
    std::size_t members[kChunk];
    for (std::size_t t = 0; t < kChunk; ++t) members[t] = table.order[c0 + t];
    // One chunk holds every coefficient in their own order: its indices stay constants, so that
    // the smallest algebras keep their coefficients in registers.
    const auto member = [&](std::size_t t) __attribute__((always_inline)) {
      if constexpr (kChunk == kDim) {
        return t;
      } else {
        return members[t];
      }
    };
    // The chunk's shared bits are its first member's (which holds none of the varying ones).
    const Bits outside = table.nulls & ~table.varying & ~Bits{member(0)};
    V sums[kChunk];
    for (std::size_t t = 0; t < kChunk; ++t) L::splat(sums[t], +0.0);
#pragma GCC unroll 4
    for (std::size_t j = 0; j < kDim; ++j) {
      if constexpr (!kMasked) {
        if ((j & outside) != 0) continue;
      }
      const double* const row = table.factors + c0 * kDim + j * kChunk;
      [&]<std::size_t... kT>(std::index_sequence<kT...>) __attribute__((always_inline)) {
        (add_term<L, kMasked>(sums[kT], row[kT], x[j], y[j ^ member(kT)], x_part[j],
                              y_part[j ^ member(kT)]),
         ...);
      }(std::make_index_sequence<kChunk>{});
    }
    for (std::size_t t = 0; t < kChunk; ++t) out[member(t)] = sums[t];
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

// The AVX2 route's batch (laid_out_avx2.cpp, built for AVX2): out[p] = a[p] · b[p] for p < n under
// the laid-out terms of an algebra of `generators` generators.
void pairs_avx2(std::size_t generators, const Table& table, simd::Strided a, simd::Strided b,
                simd::StridedOut out, std::size_t n) noexcept;

}  // namespace qor::clifford::laid_out
