/*
 * Computes sums of squares or their roots one vector at a time, and forwards the AVX2 route to
 * detail::sums_avx2 with the same arguments. The route is taken as given, so the caller must have
 * made sure the machine supports it.
 */
#include "kernels/squares/sums.hpp"

#include <cstddef>

#include "kernels/simd/lanes.hpp"
#include "kernels/simd/route.hpp"

namespace qor::squares {
namespace {

using simd::Scalar;
using simd::Strided;
using simd::StridedOut;

void sums_scalar(Strided v, std::size_t length, StridedOut out, std::size_t n, Finish finish) {
  for (std::size_t p = 0; p < n; ++p) {
    const char* const row = v.at(p);
    double acc = -0.0;
    for (std::size_t c = 0; c < length; ++c) {
      const double x = simd::load(row + static_cast<std::ptrdiff_t>(c) * v.inner);
      double square;
      Scalar::mul(square, x, x);
      Scalar::add(acc, square);
    }
    if (finish == Finish::root) Scalar::sqrt(acc);
    // Written only after the whole row is read, so a result may overwrite its own vector's
    // components.
    simd::store(out.at(p), acc);
  }
}

}  // namespace

void sums_of_squares(Strided v, std::size_t length, StridedOut out, std::size_t n, Finish finish,
                     simd::Route route) noexcept {
  switch (route) {
    case simd::Route::avx2:
      return detail::sums_avx2(v, length, out, n, finish);
    case simd::Route::scalar:
      break;
  }
  sums_scalar(v, length, out, n, finish);
}

}  // namespace qor::squares
