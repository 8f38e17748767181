// The AVX2 route's operations: four elements at a time, one per lane of a 256-bit register, each
// lane running the scalar route's operation sequence (lanes.hpp, whose notes on operand order and
// fusing hold here too).
//
// Only the files named *_avx2.cpp include this header: they alone are compiled for AVX2 (the
// build gives them -mavx2 -mpopcnt, never FMA), and the route's entry points in them are called
// only once simd::supported(Route::avx2) holds. Everything here has internal linkage, as have the
// templates instantiated with it, so that no function built for AVX2 can be merged with a
// baseline build of the same inline function elsewhere in the library and run on a processor
// without AVX. (The build tests check that VEX-encoded code is found only in functions named for
// the AVX2 route.)
//
// Vectors are passed by reference: one returned by value would take another ABI than in the
// baseline files.
#pragma once

#if !defined(__AVX2__)
#error "kernels/simd/avx2.hpp is for the files built for AVX2 (*_avx2.cpp) only"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/simd/lanes.hpp"

namespace qor::simd {
namespace {

typedef double V4 __attribute__((vector_size(4 * sizeof(double))));
typedef std::int64_t M4 __attribute__((vector_size(4 * sizeof(std::int64_t))));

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

// Lane l from row l at byte offset `offset` (rows of any stride and alignment).
[[gnu::always_inline]] inline void gather4(V4& v, const char* const (&rows)[4],
                                           std::ptrdiff_t offset) {
  v = V4{load(rows[0] + offset), load(rows[1] + offset), load(rows[2] + offset),
         load(rows[3] + offset)};
}

// The smaller of a block's four lanes and the elements left from p on.
[[gnu::always_inline]] inline std::size_t block_count(std::size_t p, std::size_t n) {
  return n - p < 4 ? n - p : 4;
}

}  // namespace
}  // namespace qor::simd
