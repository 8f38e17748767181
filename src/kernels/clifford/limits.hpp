// The blade type and the generator limit every Clifford kernel shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "runtime/failure.hpp"

namespace qor::clifford {

// A blade index: bit m set when g_m is a factor.
using Bits = std::uint64_t;

// The most generators whose result (2^n doubles) fits the largest allocation.
inline constexpr std::size_t kMaxGenerators = 59;

static_assert(kMaxGenerators < std::numeric_limits<Bits>::digits);
// 8 · 2^59 = 2^62 bytes fit the largest allocation, 8 · 2^60 = 2^63 bytes do not.
static_assert((sizeof(double) << kMaxGenerators) <= max_alloc_bytes);
static_assert((sizeof(double) << (kMaxGenerators + 1)) > max_alloc_bytes);

}  // namespace qor::clifford
