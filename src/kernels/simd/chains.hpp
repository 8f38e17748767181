// The compute bound's micro-kernel, written once for every route (multiply_chains).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor::simd::detail {

inline constexpr std::size_t kChains = 16;

template <class L>
[[gnu::always_inline]] inline std::uint64_t chains(std::uint64_t reps, double* sink) {
  typename L::V v[kChains];
  typename L::V c;
  // Just below one, so the values shrink slowly and stay normal doubles for billions of rounds.
  L::splat(c, 0.9999999);
  for (std::size_t k = 0; k < kChains; ++k) L::splat(v[k], 1.0 + static_cast<double>(k) * 1e-3);
  // Each product waits for its own chain's previous one; only different k can overlap.
  for (std::uint64_t r = 0; r < reps; ++r)
    for (std::size_t k = 0; k < kChains; ++k) L::mul(v[k], v[k], c);
  double total = 0.0;
  for (std::size_t k = 0; k < kChains; ++k)
    for (std::size_t l = 0; l < L::kLanes; ++l) total += reinterpret_cast<const double*>(&v[k])[l];
  *sink = total;
  // 1000 rounds on four lanes give 1000 * 16 * 4 = 64000.
  return reps * kChains * L::kLanes;
}

}  // namespace qor::simd::detail
