#include "kernels/simd/route.hpp"

#include <cpuid.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "kernels/simd/chains.hpp"
#include "kernels/simd/lanes.hpp"

namespace qor::simd {
namespace {

// AVX2 and POPCNT, and the operating system saving the vector registers, read from the processor
// itself. (__builtin_cpu_supports would take its answer from the compiler's runtime library;
// clang's comes with exp and log of its own, which would then be linked in place of the C
// library's.)
bool has_avx2() noexcept {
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

std::uint64_t multiply_chains(std::uint64_t reps, Route route, double* sink) noexcept {
  if (route == Route::avx2) return multiply_chains_avx2(reps, sink);
  return detail::chains<Scalar>(reps, sink);
}

std::optional<Route> parse(std::string_view text) noexcept {
  if (text == "scalar") return Route::scalar;
  if (text == "avx2") return Route::avx2;
  return std::nullopt;
}

bool supported(Route route) noexcept {
  switch (route) {
    case Route::scalar:
      return true;
    case Route::avx2: {
      static const bool avx2 = has_avx2();
      return avx2;
    }
  }
  return false;
}

Route chosen() noexcept {
  static const Route route = [] {
    const Route widest = supported(Route::avx2) ? Route::avx2 : Route::scalar;
    const char* text = std::getenv(kRouteVariable);
    if (text == nullptr) return widest;
    const std::optional<Route> named = parse(text);
    return named && supported(*named) ? *named : widest;
  }();
  return route;
}

}  // namespace qor::simd
