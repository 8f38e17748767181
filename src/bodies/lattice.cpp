/*
 * Hands two queries straight to the lattice kernels and maps a third kernel over a batch of
 * points.
 */
#include "kernels/lattice/lattice.hpp"

#include <span>

#include "bodies/bodies.hpp"
#include "runtime/parallel_map.hpp"

namespace qor::bodies {

double e8_min_norm_squared() { return lattice::e8_min_norm_squared(); }

double leech_min_norm_squared() { return lattice::leech_min_norm_squared(); }

FloatVec e8_norms_squared_n(const Vectors& points) {
  // The cost is one fixed figure per point, whatever its length.
  return parallel_map(
      points, [](std::span<const double> p) { return lattice::norm_squared(p); },
      ElementCost{lattice::kNormSquaredOperations});
}

}  // namespace qor::bodies
