// Products in the laid-out algebras on the AVX2 route: four pairs at a time, one per lane, each
// lane running the scalar route's terms in their order (laid_out_terms.hpp).
#include <cstddef>

#include "kernels/clifford/laid_out_terms.hpp"
#include "kernels/simd/avx2.hpp"
#include "kernels/simd/lanes.hpp"

// GCC 12 takes lane arrays that are written in full before any read for read uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace qor::clifford {
namespace {

using simd::Avx2;
using simd::Strided;
using simd::StridedOut;
using simd::V4;

// Out of line, so that each size's loop is a function of its own whose instructions the build
// tests can read.
template <std::size_t kDim>
[[gnu::noinline]] void pairs_avx2(const laid_out::Table table, Strided a, Strided b, StridedOut out,
                                  std::size_t n) {
  constexpr auto kPacked = static_cast<std::ptrdiff_t>(sizeof(double));
  const bool packed = a.inner == kPacked && b.inner == kPacked && out.inner == kPacked;
  for (std::size_t p = 0; p < n; p += 4) {
    const std::size_t count = simd::block_count(p, n);
    // Lanes past the batch's pairs repeat the block's first, so every read stays inside.
    const char* ra[4];
    const char* rb[4];
    if constexpr (kDim >= 32) {
      // Pairs of 256 bytes and more: the operands of the block after next are asked for now,
      // since the hardware prefetcher alone leaves the reads short while the terms run.
      if (p + 3 * 4 <= n) {
        for (std::size_t l = 0; l < 4; ++l) {
          for (std::size_t c = 0; c < kDim * sizeof(double); c += 64) {
            __builtin_prefetch(a.at(p + 2 * 4 + l) + c);
            __builtin_prefetch(b.at(p + 2 * 4 + l) + c);
            __builtin_prefetch(out.at(p + 2 * 4 + l) + c, 1);
          }
        }
      }
    }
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
        laid_out::pair_terms<Avx2, kDim>(table, x, y, o);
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
      simd::gather4(x[c], ra, oa);
      simd::gather4(y[c], rb, ob);
    }
    laid_out::pair_terms<Avx2, kDim>(table, x, y, o);
    for (std::size_t l = 0; l < count; ++l)
      for (std::size_t c = 0; c < kDim; ++c)
        simd::store(out.at(p + l) + static_cast<std::ptrdiff_t>(c) * out.inner, o[c][l]);
  }
}

}  // namespace

void laid_out::pairs_avx2(std::size_t generators, const Table& table, Strided a, Strided b,
                          StridedOut out, std::size_t n) noexcept {
  with_dim(generators,
           [&]<std::size_t kDim>() { clifford::pairs_avx2<kDim>(table, a, b, out, n); });
}

}  // namespace qor::clifford
