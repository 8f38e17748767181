// Rows over a list of the right operand's coefficients: the AVX2 route's build (this file alone is
// compiled for AVX2).
#include <cstddef>
#include <span>

#include "kernels/clifford/rows.hpp"

namespace qor::clifford::detail {

void list_rows_avx2(const Metric& metric, std::span<const double> a, const Entry* list,
                    std::size_t count, std::size_t first, double* out, bool nans) {
  list_entry(metric, a, list, count, first, out, nans);
}

}  // namespace qor::clifford::detail
