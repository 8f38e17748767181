// Rows by the table of signed factors: the AVX2 route's build (this file alone is compiled for
// AVX2).
#include <cstddef>
#include <span>

#include "kernels/clifford/rows.hpp"

namespace qor::clifford::detail {

void tabulated_rows_avx2(const Metric& metric, std::span<const double> a, std::span<const double> b,
                         std::size_t first, double* out, bool nans) {
  tabulated_entry(metric, a, b, first, out, nans);
}

}  // namespace qor::clifford::detail
