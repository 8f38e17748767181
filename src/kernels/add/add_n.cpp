#include "kernels/add/add_n.hpp"

#include "runtime/parallel_map.hpp"

namespace qor {

namespace {

// One IEEE addition. When both operands are NaN the hardware keeps the
// payload of whichever operand the compiler placed first, and vector and
// scalar code may place them differently; leaf boundaries move with the
// thread count, so the NaN of `a` is chosen explicitly (quieted by x + x).
// Every other input takes the plain sum. Both sums are always computed, so
// the choice is a blend and the loop still vectorises.
inline double sum(double x, double y) {
  const double plain = x + y;
  const double own_nan = x + x;
  return x != x ? own_nan : plain;
}

// A sum and a blend per element.
inline constexpr Grain kGrain{2};

}  // namespace

FloatVec add_n(const FloatVec& a, const FloatVec& b) {
  // The leaf becomes a loop of independent sums over contiguous slices, which
  // the compiler vectorises (compare and blend included) without changing
  // any rounding.
  return parallel_zip_map(a, b, [](double x, double y) { return sum(x, y); }, kGrain);
}

}  // namespace qor
