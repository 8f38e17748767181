// Rows by the table of signed factors: the AVX2 route's build (this file alone is compiled for
// AVX2).
#include <cstddef>
#include <span>

#include "kernels/clifford/rows.hpp"

namespace qor::clifford::detail {
namespace {

template <bool kNaNs>
[[gnu::always_inline]] inline void by_size(const Metric& metric, std::span<const double> a,
                                           std::span<const double> b, std::size_t first,
                                           double* out) {
  switch (a.size()) {
    case kLanes:
      return register_rows<kNaNs, 1, true>(metric, a, b, first, out);
    case 2 * kLanes:
      return register_rows<kNaNs, 2, true>(metric, a, b, first, out);
    case 4 * kLanes:
      return register_rows<kNaNs, 4, true>(metric, a, b, first, out);
    case 8 * kLanes:
      return register_rows<kNaNs, 8, true>(metric, a, b, first, out);
    default:
      return tabulated_rows<kNaNs>(metric, a, b, first, out);
  }
}

}  // namespace

void tabulated_rows_avx2(const Metric& metric, std::span<const double> a, std::span<const double> b,
                         std::size_t first, double* out, bool nans) {
  if (nans) return by_size<true>(metric, a, b, first, out);
  by_size<false>(metric, a, b, first, out);
}

}  // namespace qor::clifford::detail
