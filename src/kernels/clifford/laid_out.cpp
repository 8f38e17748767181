#include "kernels/clifford/laid_out.hpp"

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
#include "kernels/clifford/laid_out_terms.hpp"
#include "kernels/simd/lanes.hpp"
#include "kernels/simd/route.hpp"

namespace qor::clifford {
namespace {

using simd::Scalar;
using simd::Strided;
using simd::StridedOut;

constexpr std::size_t kMaxDim = std::size_t{1} << kMaxSmallGenerators;

// The signed factor of row J's term into result coefficient i (right blade K = J xor i): the
// signature entries of J & K multiplied in increasing m from +1.0, with the reordering sign flipped
// in (the same value as the defined order's, see metric.hpp: it rounds at each step as that order
// does, and never overflows or underflows).
double factor_of(std::span<const std::int8_t> signature, Bits j, Bits i) {
  const Bits k = j ^ i;
  double metric = 1.0;
  for (std::size_t m = 0; m < signature.size(); ++m)
    if (((j & k) >> m & 1) != 0) metric = metric * static_cast<double>(signature[m]);
  return detail::with_sign(metric, detail::sign_if_odd(k & detail::reorder_mask(j)));
}

// The generators whose square is zero, a bit each.
Bits null_generators(std::span<const std::int8_t> signature) {
  Bits nulls = 0;
  for (std::size_t m = 0; m < signature.size(); ++m)
    if (signature[m] == 0) nulls |= Bits{1} << m;
  return nulls;
}

// The generators a chunk's coefficients vary in (laid_out::Table): log2(chunk) of them, the lowest
// with a nonzero square first, so that the null ones are shared by a chunk where they can be.
Bits varying_generators(std::span<const std::int8_t> signature, std::size_t chunk) {
  const auto wanted = static_cast<unsigned>(std::countr_zero(chunk));
  const Bits nulls = null_generators(signature);
  Bits varying = 0;
  unsigned taken = 0;
  for (const bool null_ones : {false, true}) {
    for (std::size_t m = 0; m < signature.size() && taken < wanted; ++m) {
      if ((nulls >> m & 1) == static_cast<Bits>(null_ones)) {
        varying |= Bits{1} << m;
        ++taken;
      }
    }
  }
  return varying;
}

// value's bits, lowest first, placed at the set bits of mask, lowest first.
Bits deposit(Bits value, Bits mask) {
  Bits placed = 0;
  for (Bits bit = 1; mask != 0; mask &= mask - 1, bit <<= 1)
    if ((value & bit) != 0) placed |= mask & (~mask + 1);
  return placed;
}

// The coefficients in chunk order and the factors laid out by chunk (laid_out::Table).
void lay_out(std::span<const std::int8_t> signature, Bits varying, std::uint16_t* order,
             double* f) {
  const std::size_t dim = std::size_t{1} << signature.size();
  const std::size_t chunk = laid_out::chunk_of(dim);
  const Bits shared = (dim - 1) & ~varying;
  for (std::size_t c0 = 0; c0 < dim; c0 += chunk)
    for (std::size_t t = 0; t < chunk; ++t)
      order[c0 + t] = static_cast<std::uint16_t>(deposit(c0 / chunk, shared) | deposit(t, varying));
  for (std::size_t c0 = 0; c0 < dim; c0 += chunk)
    for (Bits j = 0; j < dim; ++j)
      for (std::size_t t = 0; t < chunk; ++t)
        f[c0 * dim + j * chunk + t] = factor_of(signature, j, order[c0 + t]);
}

// Without masks only where no factor exceeds 1 in magnitude: a larger one can make f × a[J]
// overflow for a finite a[J], and that infinity times a b[K] of ±0.0 is a NaN.
bool unit_factors(const double* f, std::size_t count) {
  bool unit = true;
  for (std::size_t i = 0; i < count; ++i) unit = unit && std::fabs(f[i]) <= 1.0;
  return unit;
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

void laid_out_products(std::span<const std::int8_t> signature, Strided a, Strided b, StridedOut out,
                       std::size_t n, simd::Route route) {
  if (signature.size() > kMaxSmallGenerators) {
    // A table of this size is the caller's to keep (LaidOutTerms); made here, it is made for this
    // batch alone.
    LaidOutTerms(signature).products(a, b, out, n, route);
    return;
  }
  // On the stack: qor_numpy's loop calls this for every pair that has a signature of its own.
  std::array<double, kMaxDim * kMaxDim> factors;
  std::array<std::uint16_t, kMaxDim> order;
  const Bits varying =
      varying_generators(signature, laid_out::chunk_of(std::size_t{1} << signature.size()));
  lay_out(signature, varying, order.data(), factors.data());
  const std::size_t count = std::size_t{1} << (2 * signature.size());
  const laid_out::Table table = {factors.data(), order.data(), unit_factors(factors.data(), count),
                                 null_generators(signature), varying};
  pairs_of(signature.size(), table, a, b, out, n, route);
}

LaidOutTerms::LaidOutTerms(std::span<const std::int8_t> signature)
    : generators_(signature.size()),
      unit_(false),
      nulls_(null_generators(signature)),
      varying_(
          varying_generators(signature, laid_out::chunk_of(std::size_t{1} << signature.size()))),
      order_(std::size_t{1} << signature.size()),
      factors_(std::size_t{1} << (2 * signature.size())) {
  lay_out(signature, varying_, order_.data(), factors_.data());
  unit_ = unit_factors(factors_.data(), factors_.size());
}

void LaidOutTerms::products(Strided a, Strided b, StridedOut out, std::size_t n,
                            simd::Route route) const noexcept {
  pairs_of(generators_, {factors_.data(), order_.data(), unit_, nulls_, varying_}, a, b, out, n,
           route);
}

}  // namespace qor::clifford
