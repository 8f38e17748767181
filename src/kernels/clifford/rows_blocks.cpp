// Rows over the right operand's blocks through memory: the scalar route's build, in baseline x86-64
// code.
#include <cstddef>
#include <span>

#include "kernels/clifford/rows.hpp"

namespace qor::clifford::detail {

void block_rows_scalar(const Metric& metric, std::span<const double> a, std::span<const double> b,
                       std::size_t first, double* out, bool nans) {
  block_entry(metric, a, b, first, out, nans);
}

}  // namespace qor::clifford::detail
