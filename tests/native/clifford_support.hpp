// What the differential drivers of geometric products share: the operand types, the routes of the
// dense kernel, the factor of one term by the defined rule, comparison by bits, and how a
// signature is shown in their messages.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "kernels/clifford/strategy.hpp"
#include "kernels/simd/route.hpp"

namespace qor::test {

using Signature = std::vector<std::int8_t>;
using Coefficients = std::vector<double>;

// Every strategy of the dense kernel that this machine runs: each instruction-set route, right
// operands walked as lists or by rows, each with and without the factor table.
inline std::vector<clifford::detail::Strategy> routes() {
  std::vector<clifford::detail::Strategy> r;
  for (const simd::Route route : {simd::Route::scalar, simd::Route::avx2}) {
    if (!simd::supported(route)) continue;
    for (const bool table : {false, true}) {
      r.push_back({route, true, table});
      r.push_back({route, false, table});
    }
  }
  return r;
}

// The factor of the term of blades j and k, word for word: the sign of reordering (a swap for
// every generator of j above each generator of k), then the square of each shared generator, in
// the order of the generators.
inline double literal_factor(std::uint64_t j, std::uint64_t k,
                             std::span<const std::int8_t> signature) {
  const std::size_t n = signature.size();
  unsigned c = 0;
  for (std::size_t q = 0; q < n; ++q)
    if ((k >> q & 1) != 0) c += static_cast<unsigned>(std::popcount(j >> (q + 1)));
  double s = c % 2 == 0 ? +1.0 : -1.0;
  for (std::size_t m = 0; m < n; ++m)
    if (((j & k) >> m & 1) != 0) s = s * static_cast<double>(signature[m]);
  return s;
}

// Equal lengths and equal bits (memcmp: -0.0 is not +0.0, and NaNs match only bit for bit).
inline bool same_bits(const Coefficients& x, const Coefficients& y) {
  return x.size() == y.size() &&
         (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0);
}

inline std::string show(const Signature& s) {
  std::string text = "[";
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i != 0) text += ',';
    text += std::to_string(static_cast<int>(s[i]));
  }
  return text + ']';
}

}  // namespace qor::test
