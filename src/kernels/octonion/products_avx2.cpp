// The octonion product's AVX2 route: four pairs at a time, one per lane, each lane running the
// scalar route's 64 terms in their order (lanes.hpp).
#include <cstddef>

#include "kernels/octonion/lanes.hpp"
#include "kernels/simd/avx2.hpp"
#include "kernels/simd/lanes.hpp"

// GCC 12 takes the lane arrays filled by read_lanes for read before they are written once the
// loads are vectors; they are always written in full first.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace qor::octonion::detail {
namespace {

using simd::Avx2;
using simd::Strided;
using simd::StridedOut;
using simd::V4;

constexpr std::ptrdiff_t kPacked = sizeof(double);  // the inner stride of packed components

// Four pairs' operands into lane order: component c of lane l is row l's. Rows past the block's
// pairs repeat its first, so that every read stays inside the operand.
template <bool kPackedRows>
[[gnu::always_inline]] inline void read_lanes(Components<Avx2>& x, const char* const (&rows)[4],
                                              std::ptrdiff_t inner) {
  if constexpr (kPackedRows) {
    // Two 4 x 4 transposes of whole rows.
    constexpr std::ptrdiff_t kHalf = 4 * sizeof(double);
    V4 r0, r1, r2, r3;
    simd::load4(r0, rows[0]);
    simd::load4(r1, rows[1]);
    simd::load4(r2, rows[2]);
    simd::load4(r3, rows[3]);
    simd::transpose(x[0], x[1], x[2], x[3], r0, r1, r2, r3);
    simd::load4(r0, rows[0] + kHalf);
    simd::load4(r1, rows[1] + kHalf);
    simd::load4(r2, rows[2] + kHalf);
    simd::load4(r3, rows[3] + kHalf);
    simd::transpose(x[4], x[5], x[6], x[7], r0, r1, r2, r3);
  } else {
    for (std::size_t c = 0; c < kComponents; ++c)
      simd::gather4(x[c], rows, static_cast<std::ptrdiff_t>(c) * inner);
  }
}

template <bool kPackedRows>
[[gnu::always_inline]] inline void write_lanes(const Components<Avx2>& o, char* const (&rows)[4],
                                               std::size_t count, std::ptrdiff_t inner) {
  if constexpr (kPackedRows) {
    constexpr std::ptrdiff_t kHalf = 4 * sizeof(double);
    V4 r0, r1, r2, r3, s0, s1, s2, s3;
    simd::transpose(r0, r1, r2, r3, o[0], o[1], o[2], o[3]);
    simd::transpose(s0, s1, s2, s3, o[4], o[5], o[6], o[7]);
    if (count == 4) [[likely]] {
      simd::store4(rows[0], r0);
      simd::store4(rows[0] + kHalf, s0);
      simd::store4(rows[1], r1);
      simd::store4(rows[1] + kHalf, s1);
      simd::store4(rows[2], r2);
      simd::store4(rows[2] + kHalf, s2);
      simd::store4(rows[3], r3);
      simd::store4(rows[3] + kHalf, s3);
      return;
    }
    // The last block's lanes past its pairs repeat its first pair and are not written.
    const V4 firsts[4] = {r0, r1, r2, r3};
    const V4 seconds[4] = {s0, s1, s2, s3};
    for (std::size_t l = 0; l < count; ++l) {
      simd::store4(rows[l], firsts[l]);
      simd::store4(rows[l] + kHalf, seconds[l]);
    }
  } else {
    for (std::size_t l = 0; l < count; ++l)
      for (std::size_t c = 0; c < kComponents; ++c)
        simd::store(rows[l] + static_cast<std::ptrdiff_t>(c) * inner, o[c][l]);
  }
}

template <bool kPackedRows>
[[gnu::always_inline]] inline void product_blocks(Strided a, Strided b, StridedOut out,
                                                  std::size_t n) {
  for (std::size_t p = 0; p < n; p += 4) {
    const std::size_t count = simd::block_count(p, n);
    const char* ra[4];
    const char* rb[4];
    char* ro[4];
    for (std::size_t l = 0; l < 4; ++l) {
      const std::size_t pair = p + (l < count ? l : 0);
      ra[l] = a.at(pair);
      rb[l] = b.at(pair);
      ro[l] = out.at(pair);
    }
    Components<Avx2> x, y, o;
    read_lanes<kPackedRows>(x, ra, a.inner);
    read_lanes<kPackedRows>(y, rb, b.inner);
    product_terms<Avx2>(x, y, o);
    write_lanes<kPackedRows>(o, ro, count, out.inner);
  }
}

}  // namespace

void product_avx2(Strided a, Strided b, StridedOut out, std::size_t n) noexcept {
  // Packed components, whatever the pairs' spacing and alignment, go by whole rows.
  if (a.inner == kPacked && b.inner == kPacked && out.inner == kPacked) {
    product_blocks<true>(a, b, out, n);
  } else {
    product_blocks<false>(a, b, out, n);
  }
}

}  // namespace qor::octonion::detail
