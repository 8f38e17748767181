#include "kernels/simd/route.hpp"

#include "kernels/simd/lanes.hpp"

#include <cpuid.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace qor::simd {
namespace {

// Read from the processor itself, as the Clifford kernel's dispatch does (the compiler's runtime
// library is not asked: clang's would bring its own exp and log).
bool has_avx2() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid(1, eax, ebx, ecx, edx);
  constexpr unsigned leaf1 = bit_OSXSAVE | bit_AVX;
  if ((ecx & leaf1) != leaf1) return false;
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  constexpr std::uint64_t sse_and_avx_state = 0x6;
  const std::uint64_t xcr0 = (std::uint64_t{xcr0_high} << 32) | xcr0_low;
  if ((xcr0 & sse_and_avx_state) != sse_and_avx_state) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return (ebx & bit_AVX2) != 0;
}

constexpr std::size_t kChains = 16;

template <class L>
[[gnu::always_inline]] inline std::uint64_t chains(std::uint64_t reps, double* sink) {
  typename L::V v[kChains];
  typename L::V c;
  L::splat(c, 0.9999999);
  for (std::size_t k = 0; k < kChains; ++k) L::splat(v[k], 1.0 + static_cast<double>(k) * 1e-3);
  for (std::uint64_t r = 0; r < reps; ++r)
    for (std::size_t k = 0; k < kChains; ++k) L::mul(v[k], v[k], c);
  double total = 0.0;
  for (std::size_t k = 0; k < kChains; ++k)
    for (std::size_t l = 0; l < L::kLanes; ++l) total += reinterpret_cast<const double*>(&v[k])[l];
  *sink = total;
  return reps * kChains * L::kLanes;
}

std::uint64_t chains_scalar(std::uint64_t reps, double* sink) { return chains<Scalar>(reps, sink); }

#if QOR_SIMD_AVX2
[[gnu::target("avx2")]] std::uint64_t chains_avx2(std::uint64_t reps, double* sink) {
  return chains<Avx2>(reps, sink);
}
#endif

}  // namespace

std::uint64_t multiply_chains(std::uint64_t reps, Route route, double* sink) noexcept {
#if QOR_SIMD_AVX2
  if (route == Route::avx2) return chains_avx2(reps, sink);
#endif
  (void)route;
  return chains_scalar(reps, sink);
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
    case Route::avx2:
      return QOR_SIMD_AVX2 && has_avx2();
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
