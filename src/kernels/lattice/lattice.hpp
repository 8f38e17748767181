// Lattice norms: the minimal squared norms of E8 and Leech, and batch squared norms.
#pragma once

#include "kernels/types.hpp"

namespace qor::lattice {

// Squared norm of the minimal vectors of E8: 2.0.
double e8_min_norm_squared();

// Squared norm of the minimal vectors of the Leech lattice: 4.0.
double leech_min_norm_squared();

// The squared Euclidean norm of every point, of any length (mixed lengths allowed): the sum of
// squares in index order from -0.0, so an empty point gives -0.0.
FloatVec e8_norms_squared_n(const Batch& points);

}  // namespace qor::lattice
