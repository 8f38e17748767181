#include "kernels/spectral/spectral.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include "bodies/bodies.hpp"
#include "runtime/parallel_map.hpp"

namespace qor::bodies {
namespace {

// The start followed by n_steps applications of Φ, in storage allocated once for exactly
// n_steps + 1 pairs. The capacity failure comes before anything is allocated; an allocation the
// allocator refuses throws std::bad_alloc.
Trajectory make_trajectory(Pair start, std::uint64_t n_steps) {
  Trajectory t(spectral::trajectory_length(n_steps));
  spectral::trajectory(start, t);
  return t;
}

}  // namespace

Pair spectral_flow_step(double x, double y) { return spectral::step(x, y); }

Trajectory spectral_flow_n(double x0, double y0, Count n_steps) {
  return make_trajectory({x0, y0}, n_steps.value);
}

std::vector<Trajectory> spectral_flow_batch(const Pairs& starts, Count n_steps) {
  const std::uint64_t steps = n_steps.value;
  // n_steps + 1 pairs (2^64 - 1 steps, which fail when the first trajectory is made, keep
  // their count: one pair more or less changes no cost that large).
  const std::uint64_t pairs =
      steps == std::numeric_limits<std::uint64_t>::max() ? steps : steps + 1;
  const ElementCost cost{spectral::trajectory_operations(pairs)};
  return parallel_map(
      starts, [steps](const Pair& start) { return make_trajectory(start, steps); }, cost);
}

}  // namespace qor::bodies
