#include "kernels/clifford/small.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kernels/clifford/blade.hpp"
#include "kernels/simd/lanes.hpp"
#include "kernels/simd/route.hpp"

// GCC 12 takes lane arrays that are written in full before any read for read uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace qor::clifford {
namespace {

#if QOR_SIMD_AVX2
using simd::Avx2;
#endif
using simd::Scalar;
using simd::Strided;
using simd::StridedOut;
using simd::V4;

constexpr std::size_t kMaxDim = std::size_t{1} << kMaxSmallGenerators;

// The signed factor of row J's term into result coefficient i (right blade K = J xor i), at
// J * dim + i: the signature entries of J & K multiplied in increasing m from +1.0, with the
// reordering sign flipped in (the same value as the defined order's, see metric.hpp: it rounds at
// each step as that order does, and never overflows or underflows).
void fill_factors(std::span<const std::int8_t> signature, double* f) {
  const std::size_t dim = std::size_t{1} << signature.size();
  for (detail::Bits j = 0; j < dim; ++j) {
    for (detail::Bits i = 0; i < dim; ++i) {
      const detail::Bits k = j ^ i;
      double metric = 1.0;
      for (std::size_t m = 0; m < signature.size(); ++m)
        if (((j & k) >> m & 1) != 0) metric = metric * static_cast<double>(signature[m]);
      f[j * dim + i] = detail::with_sign(metric, detail::sign_if_odd(k & detail::reorder_mask(j)));
    }
  }
}

// Without masks only where no factor exceeds 1 in magnitude: a larger one can make f × a[J]
// overflow for a finite a[J], and that infinity times a b[K] of ±0.0 is a NaN.
bool unit_factors(const double* f, std::size_t count) {
  bool unit = true;
  for (std::size_t i = 0; i < count; ++i) unit = unit && std::fabs(f[i]) <= 1.0;
  return unit;
}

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
// of up to sixteen coefficients at a time stay in registers across the rows.
template <class L, std::size_t kDim, bool kMasked>
[[gnu::always_inline]] inline void pair_rows(const double* factors, const typename L::V (&x)[kDim],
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
  constexpr std::size_t kChunk = kDim < 16 ? kDim : 16;
  for (std::size_t chunk = 0; chunk < kDim; chunk += kChunk) {
    V sums[kChunk];
    for (std::size_t c = 0; c < kChunk; ++c) L::splat(sums[c], +0.0);
#pragma GCC unroll 4
    for (std::size_t j = 0; j < kDim; ++j) {
      const double* const row = factors + j * kDim + chunk;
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
[[gnu::always_inline]] inline void pair_terms(const double* factors, bool unit,
                                              const typename L::V (&x)[kDim],
                                              const typename L::V (&y)[kDim],
                                              typename L::V (&out)[kDim]) {
  if (!unit) return pair_rows<L, kDim, true>(factors, x, y, out);
  typename L::V bits, more;
  L::splat(bits, 0.0);
  for (std::size_t c = 0; c < kDim; ++c) {
    L::non_finite(more, x[c]);
    L::either(bits, more);
    L::non_finite(more, y[c]);
    L::either(bits, more);
  }
  if (L::all_zero(bits)) {
    pair_rows<L, kDim, false>(factors, x, y, out);
  } else {
    pair_rows<L, kDim, true>(factors, x, y, out);
  }
}

// Out of line on every compiler (one call per batch), so that each size's loop is a function of
// its own whose instructions the build tests can read.
template <std::size_t kDim>
[[gnu::noinline]] void pairs_scalar(const double* factors, bool unit, Strided a, Strided b,
                                    StridedOut out, std::size_t n) {
  for (std::size_t p = 0; p < n; ++p) {
    double x[kDim], y[kDim], o[kDim];
    for (std::size_t c = 0; c < kDim; ++c) {
      x[c] = simd::load(a.at(p) + static_cast<std::ptrdiff_t>(c) * a.inner);
      y[c] = simd::load(b.at(p) + static_cast<std::ptrdiff_t>(c) * b.inner);
    }
    pair_terms<Scalar, kDim>(factors, unit, x, y, o);
    for (std::size_t c = 0; c < kDim; ++c)
      simd::store(out.at(p) + static_cast<std::ptrdiff_t>(c) * out.inner, o[c]);
  }
}

#if QOR_SIMD_AVX2
template <std::size_t kDim>
[[gnu::target("avx2")]] void pairs_avx2(const double* factors, bool unit, Strided a, Strided b,
                                        StridedOut out, std::size_t n) {
  constexpr auto kPacked = static_cast<std::ptrdiff_t>(sizeof(double));
  const bool packed = a.inner == kPacked && b.inner == kPacked && out.inner == kPacked;
  for (std::size_t p = 0; p < n; p += 4) {
    const std::size_t count = std::min<std::size_t>(4, n - p);
    // Lanes past the batch's pairs repeat the block's first, so every read stays inside.
    const char* ra[4];
    const char* rb[4];
    for (std::size_t l = 0; l < 4; ++l) {
      ra[l] = a.at(p + (l < count ? l : 0));
      rb[l] = b.at(p + (l < count ? l : 0));
    }
    V4 x[kDim], y[kDim], o[kDim];
    if constexpr (kDim % 4 == 0) {
      if (packed) {
        // Whole rows, four coefficients at a time, transposed into lane order and back.
        V4 r0, r1, r2, r3;
        for (std::size_t c = 0; c < kDim; c += 4) {
          const auto offset = static_cast<std::ptrdiff_t>(c * sizeof(double));
          simd::load4(r0, ra[0] + offset);
          simd::load4(r1, ra[1] + offset);
          simd::load4(r2, ra[2] + offset);
          simd::load4(r3, ra[3] + offset);
          simd::transpose(x[c], x[c + 1], x[c + 2], x[c + 3], r0, r1, r2, r3);
          simd::load4(r0, rb[0] + offset);
          simd::load4(r1, rb[1] + offset);
          simd::load4(r2, rb[2] + offset);
          simd::load4(r3, rb[3] + offset);
          simd::transpose(y[c], y[c + 1], y[c + 2], y[c + 3], r0, r1, r2, r3);
        }
        pair_terms<Avx2, kDim>(factors, unit, x, y, o);
        for (std::size_t c = 0; c < kDim; c += 4) {
          const auto offset = static_cast<std::ptrdiff_t>(c * sizeof(double));
          simd::transpose(r0, r1, r2, r3, o[c], o[c + 1], o[c + 2], o[c + 3]);
          if (count == 4) [[likely]] {
            simd::store4(out.at(p) + offset, r0);
            simd::store4(out.at(p + 1) + offset, r1);
            simd::store4(out.at(p + 2) + offset, r2);
            simd::store4(out.at(p + 3) + offset, r3);
          } else {
            const V4 rows[4] = {r0, r1, r2, r3};
            for (std::size_t l = 0; l < count; ++l) simd::store4(out.at(p + l) + offset, rows[l]);
          }
        }
        continue;
      }
    }
    for (std::size_t c = 0; c < kDim; ++c) {
      const std::ptrdiff_t oa = static_cast<std::ptrdiff_t>(c) * a.inner;
      const std::ptrdiff_t ob = static_cast<std::ptrdiff_t>(c) * b.inner;
      x[c] = V4{simd::load(ra[0] + oa), simd::load(ra[1] + oa), simd::load(ra[2] + oa),
                simd::load(ra[3] + oa)};
      y[c] = V4{simd::load(rb[0] + ob), simd::load(rb[1] + ob), simd::load(rb[2] + ob),
                simd::load(rb[3] + ob)};
    }
    pair_terms<Avx2, kDim>(factors, unit, x, y, o);
    for (std::size_t l = 0; l < count; ++l)
      for (std::size_t c = 0; c < kDim; ++c)
        simd::store(out.at(p + l) + static_cast<std::ptrdiff_t>(c) * out.inner, o[c][l]);
  }
}

#endif

template <std::size_t kDim>
void pairs(const double* factors, bool unit, Strided a, Strided b, StridedOut out, std::size_t n,
           simd::Route route) {
#if QOR_SIMD_AVX2
  if (route == simd::Route::avx2) {
    pairs_avx2<kDim>(factors, unit, a, b, out, n);
    return;
  }
#endif
  (void)route;
  pairs_scalar<kDim>(factors, unit, a, b, out, n);
}

void pairs_of(std::size_t generators, const double* factors, bool unit, Strided a, Strided b,
              StridedOut out, std::size_t n, simd::Route route) {
  switch (generators) {
    case 0:
      return pairs<1>(factors, unit, a, b, out, n, route);
    case 1:
      return pairs<2>(factors, unit, a, b, out, n, route);
    case 2:
      return pairs<4>(factors, unit, a, b, out, n, route);
    case 3:
      return pairs<8>(factors, unit, a, b, out, n, route);
    case 4:
      return pairs<16>(factors, unit, a, b, out, n, route);
    case 5:
      return pairs<32>(factors, unit, a, b, out, n, route);
    case 6:
      return pairs<64>(factors, unit, a, b, out, n, route);
    case 7:
      return pairs<128>(factors, unit, a, b, out, n, route);
    default:
      return pairs<256>(factors, unit, a, b, out, n, route);
  }
}

}  // namespace

void small_product_batch(std::span<const std::int8_t> signature, Strided a, Strided b,
                         StridedOut out, std::size_t n, simd::Route route) {
  if (signature.size() > kMaxSmallGenerators) {
    // A table of this size is the caller's to keep (LaidOutTerms); made here, it is made for this
    // batch alone.
    LaidOutTerms(signature).product_batch(a, b, out, n, route);
    return;
  }
  // On the stack: the list API calls this for every pair.
  std::array<double, kMaxDim * kMaxDim> factors;
  fill_factors(signature, factors.data());
  const std::size_t count = std::size_t{1} << (2 * signature.size());
  pairs_of(signature.size(), factors.data(), unit_factors(factors.data(), count), a, b, out, n,
           route);
}

LaidOutTerms::LaidOutTerms(std::span<const std::int8_t> signature)
    : generators_(signature.size()),
      unit_(false),
      factors_(std::size_t{1} << (2 * signature.size())) {
  fill_factors(signature, factors_.data());
  unit_ = unit_factors(factors_.data(), factors_.size());
}

void LaidOutTerms::product_batch(Strided a, Strided b, StridedOut out, std::size_t n,
                                 simd::Route route) const noexcept {
  pairs_of(generators_, factors_.data(), unit_, a, b, out, n, route);
}

}  // namespace qor::clifford
