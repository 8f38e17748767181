// The operations of the element-parallel kernels, in one form per route: a lane holds one
// element, and every lane runs the scalar operation sequence.
//
// Where two NaNs meet in a product or a sum, the hardware passes on its first source operand; a
// compiler treats both operations as commutative and may swap them, so each is written out here
// with its operand order fixed: the left factor's NaN and the running sum's NaN win, in every
// route alike. No operation here can fuse with another (each is its own instruction).
//
// This file holds what every build has: the operands' strided views and the scalar route, in
// baseline x86-64 code. The AVX2 route's operations are in avx2.hpp, for the files built for AVX2
// alone. Everything is inlined into the functions of each route's build.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/simd/route.hpp"

namespace qor::simd {

// Element p's component c lies at base + p * step + c * inner (byte strides, any alignment).
struct Strided {
  const char* base;
  std::ptrdiff_t step;
  std::ptrdiff_t inner;

  [[gnu::always_inline]] const char* at(std::size_t p) const noexcept {
    return base + static_cast<std::ptrdiff_t>(p) * step;
  }
};

struct StridedOut {
  char* base;
  std::ptrdiff_t step;
  std::ptrdiff_t inner;

  [[gnu::always_inline]] char* at(std::size_t p) const noexcept {
    return base + static_cast<std::ptrdiff_t>(p) * step;
  }
};

[[gnu::always_inline]] inline double load(const char* p) {
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store(char* p, double v) { std::memcpy(p, &v, sizeof v); }

// One element at a time, in baseline (SSE2) code.
struct Scalar {
  using V = double;
  static constexpr std::size_t kLanes = 1;

  [[gnu::always_inline]] static void splat(V& v, double x) { v = x; }
  // out = left × right.
  [[gnu::always_inline]] static void mul(V& out, const V& left, const V& right) {
    out = left;
    __asm__("mulsd %1, %0" : "+x"(out) : "xm"(right));
  }
  // sum = sum + term, and sum = sum - term.
  [[gnu::always_inline]] static void add(V& sum, const V& term) {
    __asm__("addsd %1, %0" : "+x"(sum) : "xm"(term));
  }
  [[gnu::always_inline]] static void sub(V& sum, const V& term) {
    __asm__("subsd %1, %0" : "+x"(sum) : "xm"(term));
  }
  // Bits that are all zero exactly when v is finite: v - v is +0.0 for a finite v and a NaN for
  // ±inf and NaN.
  [[gnu::always_inline]] static void non_finite(V& bits, const V& v) {
    bits = v;
    __asm__("subsd %1, %0" : "+x"(bits) : "xm"(v));
  }
  [[gnu::always_inline]] static void either(V& bits, const V& other) {
    __asm__("orpd %1, %0" : "+x"(bits) : "x"(other));
  }
  [[gnu::always_inline]] static bool all_zero(const V& bits) {
    return (std::bit_cast<std::uint64_t>(bits) << 1) == 0;
  }
  // All bits set where v compares unequal to zero (so a NaN is kept), else +0.0.
  [[gnu::always_inline]] static void nonzero(V& mask, const V& v) {
    mask = v;
    const double zero = 0.0;
    __asm__("cmpneqsd %1, %0" : "+x"(mask) : "xm"(zero));
  }
  // t where both masks are set, else +0.0.
  [[gnu::always_inline]] static void keep(V& t, const V& m1, const V& m2) {
    // (Registers only: the packed form would read 16 aligned bytes from memory.)
    __asm__("andpd %1, %0" : "+x"(t) : "x"(m1));
    __asm__("andpd %1, %0" : "+x"(t) : "x"(m2));
  }
  [[gnu::always_inline]] static void sqrt(V& v) { __asm__("sqrtsd %0, %0" : "+x"(v)); }
};

}  // namespace qor::simd
