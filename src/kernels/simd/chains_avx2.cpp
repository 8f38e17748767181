/*
 * Runs the shared multiply chains on 256-bit registers; call only where AVX2 is supported.
 */
#include "kernels/simd/avx2.hpp"
#include "kernels/simd/chains.hpp"
#include "kernels/simd/route.hpp"

namespace qor::simd {

std::uint64_t multiply_chains_avx2(std::uint64_t reps, double* sink) noexcept {
  return detail::chains<Avx2>(reps, sink);
}

}  // namespace qor::simd
