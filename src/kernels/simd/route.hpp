// The instruction sets the kernels are built for, and which one they take: the one place that
// picks a route, for every kernel (the dense, laid-out and compact geometric products, the
// octonion products, the sums of squares).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qor::simd {

// scalar: one element at a time, in baseline x86-64 code. avx2: four elements at a time, one per
// lane of a 256-bit register. Every route gives the same bits.
enum class Route { scalar, avx2 };

// The elements a route computes at once.
constexpr unsigned lanes(Route route) noexcept { return route == Route::avx2 ? 4 : 1; }

constexpr const char* name(Route route) noexcept {
  return route == Route::avx2 ? "avx2" : "scalar";
}

std::optional<Route> parse(std::string_view text) noexcept;

// Whether this machine runs the route (the processor and the operating system's saving of its
// registers). The AVX2 route may also count bits with POPCNT, which every AVX2 processor has.
bool supported(Route route) noexcept;

// The route the kernels take: the widest supported one, unless QOR_KERNEL_ROUTE names another
// (scalar or avx2), which is how the differential tests run every route through the modules. Both
// modules report it (qor_numpy._kernel_route, qor_runtime's instruction set). A
// named route this machine cannot run, or a name that is none, falls back to the widest. Decided
// once per process.
Route chosen() noexcept;

// The variable read by chosen().
inline constexpr const char* kRouteVariable = "QOR_KERNEL_ROUTE";

}  // namespace qor::simd

namespace qor::simd {

// A micro-kernel for the benchmarks' compute bound: `reps` rounds of independent multiplies on the
// route's registers (sixteen chains of lanes(route) lanes each, enough to cover the multiplier's
// latency). Returns how many multiplies it made; *sink receives a value of the chains, so that
// none is left out.
std::uint64_t multiply_chains(std::uint64_t reps, Route route, double* sink) noexcept;

// Its AVX2 build (chains_avx2.cpp).
std::uint64_t multiply_chains_avx2(std::uint64_t reps, double* sink) noexcept;

}  // namespace qor::simd
