// The per-element kernels the ufunc loops call, under one set of names.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/clifford/clifford.hpp"
#include "kernels/octonion/octonion.hpp"
#include "kernels/spectral/spectral.hpp"
#include "kernels/sum_of_squares.hpp"
#include "runtime/parallel_map.hpp"

namespace qor::numpy::kernel {

inline constexpr std::size_t kOctonion = octonion::kComponents;

using Pair = qor::Pair;

inline qor::Octonion octonion_product(std::span<const double> a, std::span<const double> b) {
  return octonion::_mul(a, b);
}

// sqrt(-0.0) is -0.0: the empty vector's norm keeps the sign of its empty sum.
inline double octonion_norm(std::span<const double> v) { return std::sqrt(sum_of_squares(v)); }

inline double norm_squared(std::span<const double> v) { return sum_of_squares(v); }

inline Pair flow_step(double x, double y) { return spectral::_phi(x, y); }

// out[0] = start, out[i + 1] = step(out[i]).
inline void trajectory(Pair start, std::span<Pair> out) {
  if (out.empty()) return;
  out[0] = start;
  for (std::size_t k = 1; k < out.size(); ++k) out[k] = spectral::_phi(out[k - 1].x, out[k - 1].y);
}

// One IEEE addition; where x is NaN its own (quieted) NaN wins.
inline double sum(double x, double y) {
  const double plain = x + y;
  const double own_nan = x + x;
  return x != x ? own_nan : plain;
}

// What a call shares among its pairs of one signature.
class CliffordPlan {
 public:
  CliffordPlan(std::span<const std::int8_t> signature, std::size_t /*pairs*/)
      : signature_(signature.begin(), signature.end()) {}

  std::size_t dimension() const noexcept { return std::size_t{1} << signature_.size(); }

  void product(std::span<const double> a, std::span<const double> b, std::span<double> out) const {
    const std::vector<double> r = clifford::geometric_product(a, b, signature_);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = r[i];
  }

  std::size_t operations_per_pair() const noexcept {
    constexpr std::size_t kTermOperations = 3;
    const std::size_t generators = signature_.size();
    return 2 * generators < 14 ? kTermOperations << (2 * generators) : Grain::kLeafWork;
  }

 private:
  std::vector<std::int8_t> signature_;
};

// Rough arithmetic operations per element, for the pool's grain.
inline constexpr std::size_t kProductOperations = 2 * kOctonion * kOctonion;
inline constexpr std::size_t kStepOperations = 64;
inline constexpr std::size_t kSumOperations = 2;

}  // namespace qor::numpy::kernel
