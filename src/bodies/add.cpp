#include "kernels/add/add.hpp"

#include "bodies/bodies.hpp"
#include "runtime/parallel_map.hpp"

namespace qor::bodies {

FloatVec add_n(const FloatVec& a, const FloatVec& b) {
  // The leaf becomes a loop of independent sums over contiguous slices, which the compiler
  // vectorises (compare and blend included) without changing any rounding.
  return parallel_zip_map(
      a, b, [](double x, double y) { return add::sum(x, y); }, ElementCost{add::kSumOperations});
}

}  // namespace qor::bodies
