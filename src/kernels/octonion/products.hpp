// Octonion products of whole operands, one pair or a batch of pairs at a time, on the
// element-parallel routes.
#pragma once

#include <cstddef>

#include "kernels/octonion/octonion.hpp"
#include "kernels/simd/lanes.hpp"
#include "kernels/simd/route.hpp"

namespace qor::octonion {

// a · b of two operands of at least eight components each (only the first eight are read): the
// same bits as product(), which it serves once the reads are known to succeed.
Octonion product_full(const double* a, const double* b) noexcept;

// out[p] = a[p] · b[p] for p < n, every operand of eight components at its strides. The scalar
// route takes one pair at a time, reading it whole before writing its product, so it also serves
// batches whose elements depend on each other (an output that is a later pair's input). The
// vector routes read a block of pairs before writing the block's products: an output may be its
// own pair's input, but must not meet another pair's. A route the machine cannot run is not
// checked here (simd::supported).
void products(simd::Strided a, simd::Strided b, simd::StridedOut out, std::size_t n,
              simd::Route route) noexcept;

}  // namespace qor::octonion
