// Sums of squares on the AVX2 route: four vectors at a time, one per lane, each lane's chain its
// own vector's, component after component, as on the scalar route.
#include <cstddef>

#include "kernels/simd/avx2.hpp"
#include "kernels/simd/lanes.hpp"
#include "kernels/squares/sums.hpp"

namespace qor::squares::detail {
namespace {

using simd::Avx2;
using simd::Strided;
using simd::StridedOut;
using simd::V4;

constexpr std::ptrdiff_t kPacked = sizeof(double);  // the inner stride of packed components

// kGroups blocks of four vectors side by side, so that as many independent chains are in flight;
// each lane's chain is still its own vector's, component after component.
template <std::size_t kGroups, bool kPackedRows>
[[gnu::always_inline]] inline void group_sums(V4 (&acc)[kGroups],
                                              const char* const (&rows)[kGroups][4],
                                              std::size_t length, std::ptrdiff_t inner) {
  for (std::size_t g = 0; g < kGroups; ++g) Avx2::splat(acc[g], -0.0);
  std::size_t c = 0;
  if constexpr (kPackedRows) {
    for (; c + 4 <= length; c += 4) {
      const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(c * sizeof(double));
      for (std::size_t g = 0; g < kGroups; ++g) {
        V4 r0, r1, r2, r3;
        simd::load4(r0, rows[g][0] + offset);
        simd::load4(r1, rows[g][1] + offset);
        simd::load4(r2, rows[g][2] + offset);
        simd::load4(r3, rows[g][3] + offset);
        V4 c0, c1, c2, c3;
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
  for (; c < length; ++c) {
    const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(c) * inner;
    for (std::size_t g = 0; g < kGroups; ++g) {
      V4 x;
      simd::gather4(x, rows[g], offset);
      V4 square;
      Avx2::mul(square, x, x);
      Avx2::add(acc[g], square);
    }
  }
}

template <bool kPackedRows>
[[gnu::always_inline]] inline void sums_blocks(Strided v, std::size_t length, StridedOut out,
                                               std::size_t n, Finish finish) {
  constexpr std::size_t kGroups = 4;
  constexpr std::size_t kWide = kGroups * 4;
  std::size_t p = 0;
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
    const std::size_t count = simd::block_count(p, n);
    const char* rows[1][4];
    for (std::size_t l = 0; l < 4; ++l) rows[0][l] = v.at(p + (l < count ? l : 0));
    V4 acc[1];
    group_sums<1, kPackedRows>(acc, rows, length, v.inner);
    if (finish == Finish::root) Avx2::sqrt(acc[0]);
    for (std::size_t l = 0; l < count; ++l) simd::store(out.at(p + l), acc[0][l]);
  }
}

}  // namespace

void sums_avx2(Strided v, std::size_t length, StridedOut out, std::size_t n,
               Finish finish) noexcept {
  if (v.inner == kPacked) {
    sums_blocks<true>(v, length, out, n, finish);
  } else {
    sums_blocks<false>(v, length, out, n, finish);
  }
}

}  // namespace qor::squares::detail
