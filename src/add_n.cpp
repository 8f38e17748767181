#include "add_n.hpp"

#include "parallel_map.hpp"

namespace qor {

FloatVec add_n(const FloatVec& a, const FloatVec& b) {
  // The leaf becomes a loop of independent sums over contiguous slices, which
  // the compiler vectorises without changing any rounding.
  return parallel_zip_map(a, b, [](double x, double y) { return x + y; });
}

}  // namespace qor
