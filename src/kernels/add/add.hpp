// The element of add_n: one IEEE addition with a defined NaN.
#pragma once

#include <cstddef>

namespace qor::add {

// x + y, rounded once. When both operands are NaN the hardware keeps the payload of whichever
// operand the compiler placed first, and vector and scalar code may place them differently; a
// batch's leaf boundaries move with the thread count, so the NaN of `x` is chosen explicitly
// (quieted by x + x). Every other input takes the plain sum. Both sums are always computed, so
// the choice is a blend and a loop over it still vectorises.
inline double sum(double x, double y) {
  const double plain = x + y;
  const double own_nan = x + x;
  return x != x ? own_nan : plain;
}

// A sum and a blend per element.
inline constexpr std::size_t kSumOperations = 2;

}  // namespace qor::add
