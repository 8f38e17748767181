/*
 * Computes octonion products with the one-lane Scalar operations, for a single pair or a strided
 * batch. Both paths copy the operands into locals, let product_terms fill a separate result and
 * only then write it out; a batch on the avx2 route goes to product_avx2 instead.
 */
#include "kernels/octonion/products.hpp"

#include <cstddef>
#include <cstring>

#include "kernels/octonion/lanes.hpp"
#include "kernels/simd/lanes.hpp"
#include "kernels/simd/route.hpp"

namespace qor::octonion {
namespace {

using simd::Scalar;
using simd::Strided;
using simd::StridedOut;

template <class L>
using Components = detail::Components<L>;

[[gnu::always_inline]] inline void read_pair(Components<Scalar>& x, const char* p,
                                             std::ptrdiff_t inner) {
  // The index is made signed before scaling, so a negative stride works: with inner = -8,
  // component 3 is read at p - 24.
  for (std::size_t c = 0; c < kComponents; ++c)
    x[c] = simd::load(p + static_cast<std::ptrdiff_t>(c) * inner);
}

void product_scalar(Strided a, Strided b, StridedOut out, std::size_t n) {
  for (std::size_t p = 0; p < n; ++p) {
    Components<Scalar> x, y, o;
    read_pair(x, a.at(p), a.inner);
    read_pair(y, b.at(p), b.inner);
    // One lane means the finiteness test covers this pair alone: an infinity here selects the
    // masked terms for no other pair.
    detail::product_terms<Scalar>(x, y, o);
    char* const q = out.at(p);
    for (std::size_t c = 0; c < kComponents; ++c)
      simd::store(q + static_cast<std::ptrdiff_t>(c) * out.inner, o[c]);
  }
}

}  // namespace

Octonion product_full(const double* a, const double* b) noexcept {
  Components<Scalar> x, y, o;
  for (std::size_t c = 0; c < kComponents; ++c) {
    x[c] = a[c];
    y[c] = b[c];
  }
  detail::product_terms<Scalar>(x, y, o);
  Octonion result;
  for (std::size_t c = 0; c < kComponents; ++c) result[c] = o[c];
  return result;
}

void products(Strided a, Strided b, StridedOut out, std::size_t n, simd::Route route) noexcept {
  switch (route) {
    case simd::Route::avx2:
      return detail::product_avx2(a, b, out, n);
    case simd::Route::scalar:
      break;
  }
  // Any route value without a returning case ends up here; n = 0 writes nothing.
  product_scalar(a, b, out, n);
}

}  // namespace qor::octonion
