// The compact plans' lane loops on the AVX2 route (compact_lanes.hpp): four lanes in one register.
#include <cstddef>
#include <cstdint>

#include "kernels/clifford/compact.hpp"
#include "kernels/clifford/compact_lanes.hpp"

namespace qor::clifford::compact::lane_loops {

// Comparing each value with itself finds NaNs, and the results are ORed over all blocks with no
// early exit. The count is in blocks of four doubles, so 3 reads 12 values and 0 gives false.
bool blocks_hold_nan_avx2(const double* v, std::size_t blocks) noexcept {
  return blocks_hold_nan(v, blocks);
}

// `starts` needs out_size + 1 entries: with {0, 2, 2}, coefficient 1 has no terms and is still
// written, as +0.0 in all four lanes.
template <bool kNaNs>
void terms_lanes_avx2(const Term* terms, const std::uint32_t* starts, std::size_t out_size,
                      const double* a, const double* b, double* out) noexcept {
  terms_lanes<kNaNs>(terms, starts, out_size, a, b, out);
}

// Only `v` is tested for zero here, so terms whose fixed coefficient is ±0.0 must already be
// dropped: 0 times an infinite lane would add a NaN.
template <bool kNaNs, bool kLeft, class Fixed>
void fixed_lanes_avx2(const Fixed* terms, const std::uint32_t* starts, std::size_t out_size,
                      const double* v, double* out) noexcept {
  fixed_lanes<kNaNs, kLeft>(terms, starts, out_size, v, out);
}

// The template bodies are defined in this file alone, so callers elsewhere link to these
// instantiations; another term type needs its own lines.
template void terms_lanes_avx2<false>(const Term*, const std::uint32_t*, std::size_t, const double*,
                                      const double*, double*) noexcept;
template void terms_lanes_avx2<true>(const Term*, const std::uint32_t*, std::size_t, const double*,
                                     const double*, double*) noexcept;
// (An explicit instantiation may name the private term type of the plan that calls it.)
template void fixed_lanes_avx2<false, false, FixedProduct::Fixed>(const FixedProduct::Fixed*,
                                                                  const std::uint32_t*, std::size_t,
                                                                  const double*, double*) noexcept;
// The flags are kNaNs, then kLeft. All four pairs exist, so a swapped call still links but
// misreads `first` and `second`.
template void fixed_lanes_avx2<false, true, FixedProduct::Fixed>(const FixedProduct::Fixed*,
                                                                 const std::uint32_t*, std::size_t,
                                                                 const double*, double*) noexcept;
template void fixed_lanes_avx2<true, false, FixedProduct::Fixed>(const FixedProduct::Fixed*,
                                                                 const std::uint32_t*, std::size_t,
                                                                 const double*, double*) noexcept;
template void fixed_lanes_avx2<true, true, FixedProduct::Fixed>(const FixedProduct::Fixed*,
                                                                const std::uint32_t*, std::size_t,
                                                                const double*, double*) noexcept;

}  // namespace qor::clifford::compact::lane_loops
