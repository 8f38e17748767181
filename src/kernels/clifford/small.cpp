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
#include "kernels/clifford/small_terms.hpp"
#include "kernels/simd/lanes.hpp"
#include "kernels/simd/route.hpp"

namespace qor::clifford {
namespace {

using simd::Scalar;
using simd::Strided;
using simd::StridedOut;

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

// The generators whose square is zero, a bit each.
detail::Bits null_generators(std::span<const std::int8_t> signature) {
  detail::Bits nulls = 0;
  for (std::size_t m = 0; m < signature.size(); ++m)
    if (signature[m] == 0) nulls |= detail::Bits{1} << m;
  return nulls;
}

// Out of line on every compiler (one call per batch), so that each size's loop is a function of
// its own whose instructions the build tests can read.
template <std::size_t kDim>
[[gnu::noinline]] void pairs_scalar(const laid_out::Table table, Strided a, Strided b,
                                    StridedOut out, std::size_t n) {
  for (std::size_t p = 0; p < n; ++p) {
    double x[kDim], y[kDim], o[kDim];
    for (std::size_t c = 0; c < kDim; ++c) {
      x[c] = simd::load(a.at(p) + static_cast<std::ptrdiff_t>(c) * a.inner);
      y[c] = simd::load(b.at(p) + static_cast<std::ptrdiff_t>(c) * b.inner);
    }
    laid_out::pair_terms<Scalar, kDim>(table, x, y, o);
    for (std::size_t c = 0; c < kDim; ++c)
      simd::store(out.at(p) + static_cast<std::ptrdiff_t>(c) * out.inner, o[c]);
  }
}

void pairs_of(std::size_t generators, const laid_out::Table& table, Strided a, Strided b,
              StridedOut out, std::size_t n, simd::Route route) {
  if (route == simd::Route::avx2) {
    laid_out::pairs_avx2(generators, table, a, b, out, n);
    return;
  }
  laid_out::with_dim(generators,
                     [&]<std::size_t kDim>() { pairs_scalar<kDim>(table, a, b, out, n); });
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
  const laid_out::Table table = {factors.data(), unit_factors(factors.data(), count),
                                 null_generators(signature)};
  pairs_of(signature.size(), table, a, b, out, n, route);
}

LaidOutTerms::LaidOutTerms(std::span<const std::int8_t> signature)
    : generators_(signature.size()),
      unit_(false),
      nulls_(null_generators(signature)),
      factors_(std::size_t{1} << (2 * signature.size())) {
  fill_factors(signature, factors_.data());
  unit_ = unit_factors(factors_.data(), factors_.size());
}

void LaidOutTerms::product_batch(Strided a, Strided b, StridedOut out, std::size_t n,
                                 simd::Route route) const noexcept {
  pairs_of(generators_, {factors_.data(), unit_, nulls_}, a, b, out, n, route);
}

}  // namespace qor::clifford
