// Rows with the whole result in registers and computed factors: the scalar route's build, in
// baseline x86-64 code.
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
      return register_rows<kNaNs, 1, false>(metric, a, b, first, out);
    case 2 * kLanes:
      return register_rows<kNaNs, 2, false>(metric, a, b, first, out);
    default:
      return register_rows<kNaNs, 4, false>(metric, a, b, first, out);
  }
}

}  // namespace

void register_rows_scalar(const Metric& metric, std::span<const double> a,
                          std::span<const double> b, std::size_t first, double* out, bool nans) {
  if (nans) return by_size<true>(metric, a, b, first, out);
  by_size<false>(metric, a, b, first, out);
}

}  // namespace qor::clifford::detail
