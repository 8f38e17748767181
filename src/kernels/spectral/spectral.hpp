// The spectral flow map Φ and its trajectories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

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

// The length of a trajectory of n_steps steps, n_steps + 1. An n_steps whose trajectory would
// exceed the largest allocation is the capacity-overflow failure.
std::size_t trajectory_length(std::uint64_t n_steps);

// out[0] = start (bit for bit), out[i + 1] = step(out[i]) for the rest of out, of any size.
void trajectory(Pair start, std::span<Pair> out);

// A step is an exp and a log, some tens of operations each (for a batch's grain).
inline constexpr std::size_t kStepOperations = 64;

}  // namespace qor::spectral
