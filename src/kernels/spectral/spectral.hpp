// The spectral flow map Φ, its trajectories and batches of trajectories.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/types.hpp"

namespace qor::spectral {

// One step: (x, y) -> (b, exp(a) - ln(b)), where a is x, or ln(x) above the exponent limit, and
// b is y made positive. Never fails; infinities and NaN pass through as values.
Pair _phi(double x, double y);

// The start followed by n_steps applications of Φ, in storage reserved once for exactly
// n_steps + 1 pairs. An n_steps whose trajectory would exceed the largest allocation is the
// capacity-overflow failure before anything is reserved; a reservation the allocator refuses
// throws std::bad_alloc.
Trajectory _trajectory(Pair start, std::uint64_t n_steps);

Pair spectral_flow_step(double x, double y);
Trajectory spectral_flow_n(double x0, double y0, Count n_steps);

// One trajectory per starting point, in the order of starts; the capacity limit is met only
// when a trajectory is built, so an empty starts never fails.
std::vector<Trajectory> spectral_flow_batch(const Pairs& starts, Count n_steps);

}  // namespace qor::spectral
