#include "kernels/clifford/small.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "kernels/clifford/blade.hpp"
#include "kernels/simd/lanes.hpp"
#include "kernels/simd/route.hpp"

namespace qor::clifford {
namespace {

using simd::Avx2;
using simd::Scalar;
using simd::Strided;
using simd::StridedOut;
using simd::V4;

constexpr std::size_t kMaxDim = std::size_t{1} << kMaxSmallGenerators;

// The signed factor of row J and right blade K: the signature entries of J & K multiplied in
// increasing m from +1.0, with the reordering sign flipped in (the same value as the defined
// order's, see metric.hpp). Exact: a product of at most two small integers.
using Factors = std::array<std::array<double, kMaxDim>, kMaxDim>;

Factors factors_of(std::span<const std::int8_t> signature) {
  Factors f{};
  const std::size_t dim = std::size_t{1} << signature.size();
  for (detail::Bits j = 0; j < dim; ++j) {
    for (detail::Bits k = 0; k < dim; ++k) {
      double metric = 1.0;
      for (std::size_t m = 0; m < signature.size(); ++m)
        if (((j & k) >> m & 1) != 0) metric = metric * static_cast<double>(signature[m]);
      f[j][k] = detail::with_sign(metric, detail::sign_if_odd(k & detail::reorder_mask(j)));
    }
  }
  return f;
}

// Row J's terms ((f × a[J]) × b[K]), each replaced by +0.0 where a[J] or b[K] is ±0.0, added
// into out[J xor K] in ascending J: the same sums as skipping those terms, since an accumulator
// that starts at +0.0 never becomes -0.0 and adding +0.0 changes nothing else (see rows.hpp).
template <class L, std::size_t kDim>
[[gnu::always_inline]] inline void pair_terms(const typename L::V (&f)[kDim][kDim],
                                              const typename L::V (&x)[kDim],
                                              const typename L::V (&y)[kDim],
                                              typename L::V (&out)[kDim]) {
  using V = typename L::V;
  V x_part[kDim], y_part[kDim];
  for (std::size_t i = 0; i < kDim; ++i) {
    L::nonzero(x_part[i], x[i]);
    L::nonzero(y_part[i], y[i]);
    L::splat(out[i], +0.0);
  }
  [&]<std::size_t... kT>(std::index_sequence<kT...>) __attribute__((always_inline)) {
    (
        [&]() __attribute__((always_inline)) {
          constexpr std::size_t j = kT / kDim;
          constexpr std::size_t k = kT % kDim;
          V left, term;
          L::mul(left, f[j][k], x[j]);
          L::mul(term, left, y[k]);
          L::keep(term, x_part[j], y_part[k]);
          L::add(out[j ^ k], term);
        }(),
        ...);
  }(std::make_index_sequence<kDim * kDim>{});
}

template <std::size_t kDim>
void pairs_scalar(const Factors& factors, Strided a, Strided b, StridedOut out, std::size_t n) {
  double f[kDim][kDim];
  for (std::size_t j = 0; j < kDim; ++j)
    for (std::size_t k = 0; k < kDim; ++k) f[j][k] = factors[j][k];
  for (std::size_t p = 0; p < n; ++p) {
    double x[kDim], y[kDim], o[kDim];
    for (std::size_t c = 0; c < kDim; ++c) {
      x[c] = simd::load(a.at(p) + static_cast<std::ptrdiff_t>(c) * a.inner);
      y[c] = simd::load(b.at(p) + static_cast<std::ptrdiff_t>(c) * b.inner);
    }
    pair_terms<Scalar, kDim>(f, x, y, o);
    for (std::size_t c = 0; c < kDim; ++c)
      simd::store(out.at(p) + static_cast<std::ptrdiff_t>(c) * out.inner, o[c]);
  }
}

template <std::size_t kDim>
[[gnu::target("avx2")]] void pairs_avx2(const Factors& factors, Strided a, Strided b,
                                        StridedOut out, std::size_t n) {
  constexpr auto kPacked = static_cast<std::ptrdiff_t>(sizeof(double));
  const bool packed = a.inner == kPacked && b.inner == kPacked && out.inner == kPacked;
  V4 f[kDim][kDim];
  for (std::size_t j = 0; j < kDim; ++j)
    for (std::size_t k = 0; k < kDim; ++k) Avx2::splat(f[j][k], factors[j][k]);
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
    if constexpr (kDim == 4) {
      if (packed) {
        // Whole rows of four coefficients, transposed into lane order and back.
        V4 r0, r1, r2, r3;
        simd::load4(r0, ra[0]);
        simd::load4(r1, ra[1]);
        simd::load4(r2, ra[2]);
        simd::load4(r3, ra[3]);
        simd::transpose(x[0], x[1], x[2], x[3], r0, r1, r2, r3);
        simd::load4(r0, rb[0]);
        simd::load4(r1, rb[1]);
        simd::load4(r2, rb[2]);
        simd::load4(r3, rb[3]);
        simd::transpose(y[0], y[1], y[2], y[3], r0, r1, r2, r3);
        pair_terms<Avx2, kDim>(f, x, y, o);
        simd::transpose(r0, r1, r2, r3, o[0], o[1], o[2], o[3]);
        if (count == 4) [[likely]] {
          simd::store4(out.at(p), r0);
          simd::store4(out.at(p + 1), r1);
          simd::store4(out.at(p + 2), r2);
          simd::store4(out.at(p + 3), r3);
        } else {
          const V4 rows[4] = {r0, r1, r2, r3};
          for (std::size_t l = 0; l < count; ++l) simd::store4(out.at(p + l), rows[l]);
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
    pair_terms<Avx2, kDim>(f, x, y, o);
    for (std::size_t l = 0; l < count; ++l)
      for (std::size_t c = 0; c < kDim; ++c)
        simd::store(out.at(p + l) + static_cast<std::ptrdiff_t>(c) * out.inner, o[c][l]);
  }
}

template <std::size_t kDim>
void pairs(const Factors& factors, Strided a, Strided b, StridedOut out, std::size_t n,
           simd::Route route) {
  if (route == simd::Route::avx2) {
    pairs_avx2<kDim>(factors, a, b, out, n);
  } else {
    pairs_scalar<kDim>(factors, a, b, out, n);
  }
}

}  // namespace

void small_product_batch(std::span<const std::int8_t> signature, Strided a, Strided b,
                         StridedOut out, std::size_t n, simd::Route route) noexcept {
  const Factors factors = factors_of(signature);
  switch (signature.size()) {
    case 0:
      return pairs<1>(factors, a, b, out, n, route);
    case 1:
      return pairs<2>(factors, a, b, out, n, route);
    default:
      return pairs<4>(factors, a, b, out, n, route);
  }
}

}  // namespace qor::clifford
