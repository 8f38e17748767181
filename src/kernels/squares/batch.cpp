/*
 * Computes the sum of squares, or its square root, of each of n strided vectors. sums_of_squares
 * picks the path: the AVX2 one checks whether components are packed, then takes sixteen vectors at
 * a time and the remainder in blocks of four, one vector per lane, while the scalar one takes them
 * singly. Both add a vector's squares in ascending component order, so the path does not alter the
 * sequence of roundings.
 */
#include "kernels/squares/batch.hpp"

#include <algorithm>
#include <cstddef>

#include "kernels/simd/lanes.hpp"
#include "kernels/simd/route.hpp"

namespace qor::squares {
namespace {

#if QOR_SIMD_AVX2
using simd::Avx2;
#endif
using simd::Scalar;
using simd::Strided;
using simd::StridedOut;
using simd::V4;

[[maybe_unused]] constexpr std::ptrdiff_t kPacked =
    sizeof(double);  // the inner stride of packed components (used by the AVX2 route)

// One chain per vector: components 3 and 4 take acc from -0.0 to 9 to 25, and Finish::root stores
// 5. With length 0 nothing is added, and -0.0 is stored under either finish, since the square root
// of -0.0 is -0.0.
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
    simd::store(out.at(p), acc);
  }
}

#if QOR_SIMD_AVX2
// kGroups blocks of four vectors side by side, so that as many independent chains are in flight;
// each lane's chain is still its own vector's, component after component.
template <std::size_t kGroups, bool kPackedRows>
[[gnu::always_inline]] inline void group_sums(V4 (&acc)[kGroups],
                                              const char* const (&rows)[kGroups][4],
                                              std::size_t length, std::ptrdiff_t inner) {
  for (std::size_t g = 0; g < kGroups; ++g) Avx2::splat(acc[g], -0.0);
  std::size_t c = 0;
  if constexpr (kPackedRows) {
    // Whole groups of four components only: length 10 handles 0 to 7 here and leaves 8 and 9 to
    // the loop below, so no load runs past a row's end.
    for (; c + 4 <= length; c += 4) {
      const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(c * sizeof(double));
      for (std::size_t g = 0; g < kGroups; ++g) {
        V4 r0, r1, r2, r3;
        simd::load4(r0, rows[g][0] + offset);
        simd::load4(r1, rows[g][1] + offset);
        simd::load4(r2, rows[g][2] + offset);
        simd::load4(r3, rows[g][3] + offset);
        V4 c0, c1, c2, c3;
        // Turns four rows into four columns: c0 holds component c of all four vectors, c3
        // component c + 3. Adding c0 to c3 in turn keeps each lane's order; adding within a row
        // would change the rounding.
        simd::transpose(c0, c1, c2, c3, r0, r1, r2, r3);
        V4 square;
        Avx2::mul(square, c0, c0);
        Avx2::add(acc[g], square);
        Avx2::mul(square, c1, c1);
        Avx2::add(acc[g], square);
        Avx2::mul(square, c2, c2);
        Avx2::add(acc[g], square);
        Avx2::mul(square, c3, c3);
        Avx2::add(acc[g], square);
      }
    }
  }
  // Finishes the last length % 4 components of packed rows, or handles every component of spaced
  // ones, where c is still 0.
  for (; c < length; ++c) {
    const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(c) * inner;
    for (std::size_t g = 0; g < kGroups; ++g) {
      const V4 x = {simd::load(rows[g][0] + offset), simd::load(rows[g][1] + offset),
                    simd::load(rows[g][2] + offset), simd::load(rows[g][3] + offset)};
      V4 square;
      Avx2::mul(square, x, x);
      Avx2::add(acc[g], square);
    }
  }
}

template <bool kPackedRows>
[[gnu::target("avx2"), gnu::always_inline]] inline void sums_blocks(Strided v, std::size_t length,
                                                                    StridedOut out, std::size_t n,
                                                                    Finish finish) {
  constexpr std::size_t kGroups = 4;
  constexpr std::size_t kWide = kGroups * 4;
  std::size_t p = 0;
  // With n = 23 this runs once, for vectors 0 to 15; the loop below takes 16 to 19, then 20 to 22.
  for (; p + kWide <= n; p += kWide) {
    const char* rows[kGroups][4];
    for (std::size_t g = 0; g < kGroups; ++g)
      for (std::size_t l = 0; l < 4; ++l) rows[g][l] = v.at(p + 4 * g + l);
    // Four rounds ahead: the hardware prefetcher alone leaves the reads short of the bandwidth.
    if (p + 5 * kWide <= n)
      for (std::size_t l = 0; l < kWide; ++l) __builtin_prefetch(v.at(p + 4 * kWide + l));
    V4 acc[kGroups];
    group_sums<kGroups, kPackedRows>(acc, rows, length, v.inner);
    for (std::size_t g = 0; g < kGroups; ++g) {
      if (finish == Finish::root) Avx2::sqrt(acc[g]);
      for (std::size_t l = 0; l < 4; ++l) simd::store(out.at(p + 4 * g + l), acc[g][l]);
    }
  }
  // The rest a block at a time; lanes past the last vector repeat the block's first.
  for (; p < n; p += 4) {
    const std::size_t count = std::min<std::size_t>(4, n - p);
    const char* rows[1][4];
    // For p = 20 and n = 23 the lanes read vectors 20, 21, 22 and 20 again, so no row beyond the
    // batch is touched. The store loop stops at count and drops the repeated lane.
    for (std::size_t l = 0; l < 4; ++l) rows[0][l] = v.at(p + (l < count ? l : 0));
    V4 acc[1];
    group_sums<1, kPackedRows>(acc, rows, length, v.inner);
    if (finish == Finish::root) Avx2::sqrt(acc[0]);
    for (std::size_t l = 0; l < count; ++l) simd::store(out.at(p + l), acc[0][l]);
  }
}

[[gnu::target("avx2")]] void sums_avx2(Strided v, std::size_t length, StridedOut out, std::size_t n,
                                       Finish finish) {
  if (v.inner == kPacked) {
    sums_blocks<true>(v, length, out, n, finish);
  } else {
    sums_blocks<false>(v, length, out, n, finish);
  }
}

#endif

}  // namespace

void sums_of_squares(Strided v, std::size_t length, StridedOut out, std::size_t n, Finish finish,
                     simd::Route route) noexcept {
  switch (route) {
    case simd::Route::avx2:
#if QOR_SIMD_AVX2
      // The processor is not checked here, so the caller must pass a route that this machine
      // supports.
      return sums_avx2(v, length, out, n, finish);
#endif
      // Reached when the AVX2 code is not compiled in; the scalar loop then does the work.
      break;
    case simd::Route::scalar:
      break;
  }
  sums_scalar(v, length, out, n, finish);
}

}  // namespace qor::squares
