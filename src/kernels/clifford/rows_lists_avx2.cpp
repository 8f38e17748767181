// Rows over a list of the right operand's coefficients: the AVX2 route's build (this file alone is
// compiled for AVX2).
#include <cstddef>
#include <span>

#include "kernels/clifford/rows.hpp"

namespace qor::clifford::detail {

void list_rows_avx2(const Metric& metric, std::span<const double> a, const Entry* list,
                    std::size_t count, std::size_t first, double* out, bool nans) {
  if (nans) {
    if (metric.beyond_table) return list_rows<true, true>(metric, a, list, count, first, out);
    return list_rows<true, false>(metric, a, list, count, first, out);
  }
  if (metric.beyond_table) return list_rows<false, true>(metric, a, list, count, first, out);
  list_rows<false, false>(metric, a, list, count, first, out);
}

}  // namespace qor::clifford::detail
