// The list API's bodies: each runs one module function over converted values, mapping the
// per-element kernels over a batch on the worker pool.
#pragma once

#include <vector>

#include "bodies/types.hpp"

namespace qor::bodies {

Octonion octonion_mul(const FloatVec& a, const FloatVec& b);
// Products of a_batch[p] · b_batch[p] for p below the shorter length.
std::vector<Octonion> octonion_mul_n(const Vectors& a_batch, const Vectors& b_batch);
// The Euclidean norm of every vector, of any length.
FloatVec octonion_norm_n(const Vectors& batch);

Pair spectral_flow_step(double x, double y);
Trajectory spectral_flow_n(double x0, double y0, Count n_steps);
// One trajectory per starting point, in the order of starts; the capacity limit is met only when
// a trajectory is built, so an empty starts never fails.
std::vector<Trajectory> spectral_flow_batch(const Pairs& starts, Count n_steps);

double e8_min_norm_squared();
double leech_min_norm_squared();
// The squared Euclidean norm of every point, of any length (mixed lengths allowed).
FloatVec e8_norms_squared_n(const Vectors& points);

// Products a[p] · b[p] for p below the shorter batch length, in pair order; the signature is not
// looked at when either batch is empty.
std::vector<std::vector<double>> geometric_product_n(const Vectors& a, const Vectors& b,
                                                     const Signature& signature);

// result[i] = a[i] + b[i] for i < min(len(a), len(b)).
FloatVec add_n(const FloatVec& a, const FloatVec& b);

}  // namespace qor::bodies
