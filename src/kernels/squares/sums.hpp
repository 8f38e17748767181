// Sums of squares of a batch of vectors, and their square roots (the norms), on the
// element-parallel routes: a lane holds one vector and runs its one sequential chain.
#pragma once

#include <cstddef>

#include "kernels/simd/lanes.hpp"
#include "kernels/simd/route.hpp"

namespace qor::squares {

// What each vector's sum becomes.
enum class Finish { sum, root };

// out[p] (a double at out.at(p); out.inner is not used) = the sum of squares of the `length`
// components of v[p], acc = acc + x × x from -0.0 in ascending component order, or its square
// root: the same bits as qor::sum_of_squares and std::sqrt of it. The scalar route takes one
// vector at a time, reading it before writing its result; the vector routes read a block of
// vectors first, so an output must not meet another vector's components.
void sums_of_squares(simd::Strided v, std::size_t length, simd::StridedOut out, std::size_t n,
                     Finish finish, simd::Route route) noexcept;

namespace detail {
// The AVX2 route (sums_avx2.cpp, built for AVX2).
void sums_avx2(simd::Strided v, std::size_t length, simd::StridedOut out, std::size_t n,
               Finish finish) noexcept;
}  // namespace detail

}  // namespace qor::squares
