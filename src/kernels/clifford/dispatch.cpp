#include "kernels/clifford/dispatch.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/clifford/rows.hpp"
#include "kernels/simd/route.hpp"

namespace qor::clifford::detail {
namespace {

void multiply_portable(const Metric& metric, std::span<const double> a, std::span<const double> b,
                       std::size_t first, double* out, bool right_lists) {
  multiply(metric, a, b, first, out, right_lists);
}

// The same loops with four-lane vectors in one register and a popcount instruction, chosen at run
// time on machines that have them. No fused multiply-add is enabled: every product and sum still
// rounds on its own, lane by lane.
[[gnu::target("avx2,popcnt")]] void multiply_avx2(const Metric& metric, std::span<const double> a,
                                                  std::span<const double> b, std::size_t first,
                                                  double* out, bool right_lists) {
  multiply(metric, a, b, first, out, right_lists);
}

}  // namespace

bool supported(Isa isa) noexcept {
  switch (isa) {
    case Isa::portable:
      return true;
    case Isa::avx2:
      return simd::supported(simd::Route::avx2);
  }
  return false;
}

Isa best_isa() noexcept {
  static const Isa best = supported(Isa::avx2) ? Isa::avx2 : Isa::portable;
  return best;
}

void multiply_with(Isa isa, const Metric& metric, std::span<const double> a,
                   std::span<const double> b, std::size_t first, double* out, bool right_lists) {
  if (isa == Isa::avx2) {
    multiply_avx2(metric, a, b, first, out, right_lists);
  } else {
    multiply_portable(metric, a, b, first, out, right_lists);
  }
}

}  // namespace qor::clifford::detail
