// The operations of the element-parallel kernels, in one form per route: a lane holds one
// element, and every lane runs the scalar operation sequence.
//
// Where two NaNs meet in a product or a sum, the hardware passes on its first source operand; a
// compiler treats both operations as commutative and may swap them, so each is written out here
// with its operand order fixed: the left factor's NaN and the running sum's NaN win, in every
// route alike. No operation here can fuse with another (each is its own instruction).
//
// Vectors are passed by reference: one returned by value takes a different ABI in the baseline
// and the AVX2 builds. Everything is inlined into the functions of each route's build.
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

  const char* at(std::size_t p) const noexcept {
    return base + static_cast<std::ptrdiff_t>(p) * step;
  }
};

struct StridedOut {
  char* base;
  std::ptrdiff_t step;
  std::ptrdiff_t inner;

  char* at(std::size_t p) const noexcept { return base + static_cast<std::ptrdiff_t>(p) * step; }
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

// Four elements at a time, one per lane of a 256-bit register; only for functions built with
// the avx2 target.
typedef double V4 __attribute__((vector_size(4 * sizeof(double))));
typedef std::int64_t M4 __attribute__((vector_size(4 * sizeof(std::int64_t))));

#if QOR_SIMD_AVX2
struct Avx2 {
  using V = V4;
  static constexpr std::size_t kLanes = 4;

  [[gnu::always_inline]] static void splat(V& v, double x) { v = V4{x, x, x, x}; }
  [[gnu::always_inline]] static void mul(V& out, const V& left, const V& right) {
    __asm__("vmulpd %2, %1, %0" : "=x"(out) : "x"(left), "xm"(right));
  }
  [[gnu::always_inline]] static void add(V& sum, const V& term) {
    __asm__("vaddpd %2, %1, %0" : "=x"(sum) : "x"(sum), "xm"(term));
  }
  [[gnu::always_inline]] static void sub(V& sum, const V& term) {
    __asm__("vsubpd %2, %1, %0" : "=x"(sum) : "x"(sum), "xm"(term));
  }
  [[gnu::always_inline]] static void non_finite(V& bits, const V& v) {
    __asm__("vsubpd %2, %1, %0" : "=x"(bits) : "x"(v), "xm"(v));
  }
  [[gnu::always_inline]] static void either(V& bits, const V& other) {
    bits = (V4)((M4)bits | (M4)other);
  }
  [[gnu::always_inline]] static bool all_zero(const V& bits) {
    const M4 b = (M4)bits << 1;  // a NaN from v - v may carry a sign
    return (b[0] | b[1] | b[2] | b[3]) == 0;
  }
  [[gnu::always_inline]] static void nonzero(V& mask, const V& v) {
    mask = (V4)(v != V4{});  // unordered compare: a NaN lane is set
  }
  [[gnu::always_inline]] static void keep(V& t, const V& m1, const V& m2) {
    t = (V4)((M4)t & (M4)m1 & (M4)m2);
  }
  [[gnu::always_inline]] static void sqrt(V& v) { __asm__("vsqrtpd %1, %0" : "=x"(v) : "xm"(v)); }
};
#endif

// Lane l of `out` takes element l of the concatenation a, b (0..7), fixed at compile time; GCC
// and clang spell it differently.
template <int k0, int k1, int k2, int k3>
[[gnu::always_inline]] inline void shuffle(V4& out, const V4& a, const V4& b) {
#if defined(__clang__)
  out = __builtin_shufflevector(a, b, k0, k1, k2, k3);
#else
  out = __builtin_shuffle(a, b, M4{k0, k1, k2, k3});
#endif
}

// Rows r0..r3 become columns c0..c3 (cq lane l = rl lane q); its own inverse. (Plain locals, not
// arrays, so that every value stays in a register.)
[[gnu::always_inline]] inline void transpose(V4& c0, V4& c1, V4& c2, V4& c3, const V4& r0,
                                             const V4& r1, const V4& r2, const V4& r3) {
  V4 t0, t1, t2, t3;
  shuffle<0, 4, 2, 6>(t0, r0, r1);
  shuffle<1, 5, 3, 7>(t1, r0, r1);
  shuffle<0, 4, 2, 6>(t2, r2, r3);
  shuffle<1, 5, 3, 7>(t3, r2, r3);
  shuffle<0, 1, 4, 5>(c0, t0, t2);
  shuffle<0, 1, 4, 5>(c1, t1, t3);
  shuffle<2, 3, 6, 7>(c2, t0, t2);
  shuffle<2, 3, 6, 7>(c3, t1, t3);
}

[[gnu::always_inline]] inline void load4(V4& v, const char* p) { std::memcpy(&v, p, sizeof v); }
[[gnu::always_inline]] inline void store4(char* p, const V4& v) { std::memcpy(p, &v, sizeof v); }

}  // namespace qor::simd
