#include "kernels/clifford/dispatch.hpp"

#include <cpuid.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/clifford/rows.hpp"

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

// AVX2 and POPCNT, and the operating system saving the vector registers, read from the processor
// itself. (__builtin_cpu_supports would take its answer from the compiler's runtime library;
// clang's comes with exp and log of its own, which would then be linked in place of the C
// library's.)
bool has_avx2_and_popcnt() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid(1, eax, ebx, ecx, edx);
  constexpr unsigned leaf1 = bit_POPCNT | bit_OSXSAVE | bit_AVX;
  if ((ecx & leaf1) != leaf1) return false;
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  constexpr std::uint64_t sse_and_avx_state = 0x6;
  const std::uint64_t xcr0 = (std::uint64_t{xcr0_high} << 32) | xcr0_low;
  if ((xcr0 & sse_and_avx_state) != sse_and_avx_state) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return (ebx & bit_AVX2) != 0;
}

}  // namespace

bool supported(Isa isa) noexcept {
  switch (isa) {
    case Isa::portable:
      return true;
    case Isa::avx2:
      return has_avx2_and_popcnt();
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
