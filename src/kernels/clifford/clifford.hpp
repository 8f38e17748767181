// Clifford algebra: the geometric product of multivectors indexed by blade bitmask.
//
// Bit m of a coefficient's index says whether generator g_m is a factor of its blade (blades are
// products of their generators in increasing m), and g_m · g_m is signature[m] taken as a double.
// Products are exact to the bit of the defined order of operations: every term is
// ((reordering sign × metric entries in increasing m) × a[J]) × b[K], added into out[J xor K]
// from +0.0 in ascending J, with each ±0.0 coefficient of either operand left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/types.hpp"

namespace qor::clifford {

// The most generators whose result (2^n doubles) fits the largest allocation.
inline constexpr std::size_t kMaxGenerators = 59;

// The product a · b of one pair under the signature (n = signature.size()), exactly 2^n
// coefficients. n > kMaxGenerators is the capacity-overflow failure before anything is allocated
// or read. A short operand is the bounds failure that reading in the defined order reaches: the
// left operand's blades ascending, the right operand's in full at each left coefficient that is
// not ±0.0. An allocation the allocator refuses throws std::bad_alloc.
std::vector<double> geometric_product(std::span<const double> a, std::span<const double> b,
                                      std::span<const std::int8_t> signature);

// Products a[p] · b[p] for p below the shorter batch length, in pair order; the signature is not
// looked at when either batch is empty.
std::vector<std::vector<double>> geometric_product_n(const Batch& a, const Batch& b,
                                                     const Signature& signature);

namespace detail {

// The instruction sets the inner loops are built for. Every choice gives the same bits; the native
// tests and benchmarks pick them to prove it.
enum class Isa { portable, avx2 };

bool supported(Isa isa) noexcept;

// The algebras whose batches may tabulate their factors, so that a pair's route depends on the
// size of its batch. There, where two NaNs meet in a term or a sum, every route passes on the same
// one (the left), so that a pair's bits never depend on its batch; elsewhere the route depends on
// the pair alone.
inline constexpr std::size_t kMinTabulatedGenerators = 2;
inline constexpr std::size_t kMaxTabulatedGenerators = 8;

struct Route {
  Isa isa;
  // Whether a sparse right operand may be walked as a list of its non-zero coefficients (false:
  // every row runs over all of it).
  bool right_lists;
  // Whether the call may tabulate the signed factor of every pair of blades once for all its pairs
  // (only small algebras do; false: each term computes its factor).
  bool factor_table = false;
};

std::vector<double> geometric_product_via(Route route, std::span<const double> a,
                                          std::span<const double> b,
                                          std::span<const std::int8_t> signature);

std::vector<std::vector<double>> geometric_product_n_via(Route route, const Batch& a,
                                                         const Batch& b,
                                                         const Signature& signature);

}  // namespace detail

}  // namespace qor::clifford
