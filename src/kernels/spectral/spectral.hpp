// The spectral flow map Φ and its trajectories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "runtime/failure.hpp"

namespace qor::spectral {

// A point pair, x then y; also the element of a trajectory (a row of two doubles).
struct Pair {
  double x;
  double y;
};
static_assert(std::is_standard_layout_v<Pair> && sizeof(Pair) == 2 * sizeof(double));

// One step: (x, y) -> (b, exp(a) - ln(b)), where a is x, or ln(x) above the exponent limit, and
// b is y made positive. Never fails; infinities and NaN pass through as values.
Pair step(double x, double y);

// The most pairs a trajectory holds: two doubles a pair, and n_steps + 1 pairs must fit in the
// largest allocation. (2^63 - 8) / 16 rounds down to 2^59 - 1 pairs.
inline constexpr std::uint64_t kMaxTrajectoryPairs = max_alloc_bytes / sizeof(Pair);
static_assert(kMaxTrajectoryPairs == (std::uint64_t{1} << 59) - 1);
static_assert(kMaxTrajectoryPairs == 576460752303423487ull);

// The length of a trajectory of n_steps steps, n_steps + 1. An n_steps whose trajectory would
// exceed the largest allocation is the capacity-overflow failure.
std::size_t trajectory_length(std::uint64_t n_steps);

// out[0] = start (bit for bit), out[i + 1] = step(out[i]) for the rest of out, of any size.
void trajectory(Pair start, std::span<Pair> out);

// A step is an exp and a log, some tens of operations each (the cost a batch splits by).
inline constexpr std::size_t kStepOperations = 64;

// What a trajectory of `pairs` pairs costs, for splitting a batch of them: its steps form a chain
// that stays on one thread. Saturates instead of wrapping; any cost that large is simply "a lot".
constexpr std::size_t trajectory_operations(std::uint64_t pairs) noexcept {
  constexpr std::size_t kMost = static_cast<std::size_t>(-1);
  return pairs > kMost / kStepOperations ? kMost
                                         : static_cast<std::size_t>(pairs) * kStepOperations;
}

}  // namespace qor::spectral
