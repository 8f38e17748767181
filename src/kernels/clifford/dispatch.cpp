#include "kernels/clifford/dispatch.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <span>

#include "kernels/clifford/engines.hpp"
#include "kernels/clifford/lanes.hpp"
#include "kernels/clifford/rows.hpp"
#include "kernels/simd/route.hpp"
#include "runtime/checked.hpp"

namespace qor::clifford::detail {
namespace {

// One route's build of each strategy (rows.hpp).
struct Build {
  decltype(&list_rows_scalar) lists;
  decltype(&block_rows_scalar) blocks;
  decltype(&register_rows_scalar) registers;
  decltype(&tabulated_rows_scalar) tabulated;
};

constexpr Build kScalar = {list_rows_scalar, block_rows_scalar, register_rows_scalar,
                           tabulated_rows_scalar};
constexpr Build kAvx2 = {list_rows_avx2, block_rows_avx2, register_rows_avx2, tabulated_rows_avx2};

// Whether any coefficient is a NaN. Without one, every NaN a product makes comes from an invalid
// operation (0 × ∞, ∞ − ∞) and is the default NaN, all with the same bits, so the order of NaN
// operands cannot show and the loops may leave it to the compiler. Only the algebras whose engine
// can depend on the batch pay for the scan (nan_order_fixed).
bool holds_nan(std::span<const double> v) {
  // No early exit: the loop stays a vector compare over the whole operand.
  unsigned nan = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double c = at(v, i);
    nan |= static_cast<unsigned>(c != c);
  }
  return nan != 0;
}

}  // namespace

void multiply_with(simd::Route route, const Metric& metric, std::span<const double> a,
                   std::span<const double> b, std::size_t first, double* out, bool right_lists) {
  const Build& build = route == simd::Route::avx2 ? kAvx2 : kScalar;
  const std::size_t dim = a.size();
  const auto generators = static_cast<std::size_t>(std::countr_zero(dim));
  const bool nans = nan_order_fixed(generators) && (holds_nan(a) || holds_nan(b));
  // Fewer coefficients than a block always go by list (at most two of them).
  const bool blocks_fit = dim >= kLanes;
  static_assert(kLanes - 1 <= kListCapacity);
  if (right_lists || !blocks_fit) {
    Entry list[kListCapacity];
    const std::size_t limit = blocks_fit ? std::min(kListCapacity, dim / kListedTermCost) : dim;
    const std::size_t count = make_list(b, list, limit);
    if (count <= limit) return build.lists(metric, a, list, count, first, out, nans);
  }
  // Rows over blocks: by the factor table where the plan made one, in registers for small
  // algebras, else through memory.
  if (!metric.beyond_table && metric.factors != nullptr)
    return build.tabulated(metric, a, b, first, out, nans);
  if (!metric.beyond_table && dim <= 4 * kLanes)
    return build.registers(metric, a, b, first, out, nans);
  build.blocks(metric, a, b, first, out, nans);
}

}  // namespace qor::clifford::detail
