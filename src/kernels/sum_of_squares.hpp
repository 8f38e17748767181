// The sum of squares shared by the octonion norm and the lattice squared norm.
#pragma once

#include <cstddef>
#include <span>

#include "kernels/simd/lanes.hpp"
#include "runtime/checked.hpp"

namespace qor {

// acc = acc + v[i] * v[i] for i ascending, from -0.0: one strictly sequential chain, the product
// and the sum each rounded on their own (the build forbids contraction into FMA). Starting at -0.0
// makes the empty sum -0.0 while any present component, even ±0.0, turns it into +0.0 or more.
// No scaling: overflow and underflow are the caller's data. The loop must stay a single chain, so
// it is never split into partial sums. Once the sum is a NaN it keeps that NaN (the sum is the
// left operand), as on every route of the batch kernel.
inline double sum_of_squares(std::span<const double> v) {
  double acc = -0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double x = at(v, i);
    double square;
    simd::Scalar::mul(square, x, x);
    simd::Scalar::add(acc, square);
  }
  return acc;
}

}  // namespace qor
