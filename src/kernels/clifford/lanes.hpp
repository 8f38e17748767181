// Reading the operands, a coefficient or a block of four at a time, and the two operations where
// NaNs can meet.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/clifford/blade.hpp"
#include "runtime/checked.hpp"

namespace qor::clifford::detail {

// (Vector casts below reinterpret bits, like std::bit_cast, which cannot be used here: a vector
// returned by value takes a different ABI in the portable and the AVX2 builds.)
typedef double V4 __attribute__((vector_size(4 * sizeof(double))));
typedef std::uint64_t U4 __attribute__((vector_size(4 * sizeof(std::uint64_t))));
inline constexpr std::size_t kLanes = 4;
inline constexpr Bits kLaneBits = kLanes - 1;

// Lane l of `out` takes lane k<l> of v: a permutation fixed at compile time, which GCC and clang
// spell differently.
template <Bits k0, Bits k1, Bits k2, Bits k3>
[[gnu::always_inline]] inline void permute(V4& out, const V4& v) {
#if defined(__clang__)
  out = __builtin_shufflevector(v, v, k0, k1, k2, k3);
#else
  out = __builtin_shuffle(v, U4{k0, k1, k2, k3});
#endif
}

// The two operations where NaNs can meet: `left × right` with the left factor (s × x) and `left +
// right` with the coefficient's running sum on the left. Where both operands are NaN the hardware
// passes on one of them by the instruction's operand order, which the compiler picks freely and
// differently in each loop, so a result's NaN would depend on the route its pair took (and so on
// its batch). With kNaNs, the left NaN always wins; it is already quiet, a product or a sum. A
// single NaN operand, and every other value, gives the plain operation's bits.
template <bool kNaNs>
[[gnu::always_inline]] inline double times(double left, double right) {
  const double plain = left * right;
  if constexpr (kNaNs) return left != left ? left : plain;
  return plain;
}
template <bool kNaNs>
[[gnu::always_inline]] inline double plus(double left, double right) {
  const double plain = left + right;
  if constexpr (kNaNs) return left != left ? left : plain;
  return plain;
}
// (The vector forms write through a reference, as load_block does.)
template <bool kNaNs>
[[gnu::always_inline]] inline void times(V4& out, const V4& left, const V4& right) {
  const V4 plain = left * right;
  if constexpr (kNaNs) {
    out = left != left ? left : plain;
  } else {
    out = plain;
  }
}
template <bool kNaNs>
[[gnu::always_inline]] inline void add_to(V4& sum, const V4& term) {
  const V4 plain = sum + term;
  if constexpr (kNaNs) {
    sum = sum != sum ? sum : plain;
  } else {
    sum = plain;
  }
}

// The block v[i, i + 4), checked at its last index: its reads then need no check of their own and
// load as one vector.
[[gnu::always_inline]] inline std::span<const double> block_at(std::span<const double> v,
                                                               std::size_t i) {
  static_cast<void>(at(v, i + (kLanes - 1)));
  return v.subspan(i, kLanes);
}

// (Filled through a reference, for the same reason as above.)
[[gnu::always_inline]] inline void load_block(V4& y, std::span<const double> v, std::size_t i) {
  const std::span<const double> block = block_at(v, i);
  y = V4{at(block, 0), at(block, 1), at(block, 2), at(block, 3)};
}

// The index of the first coefficient of v[from, to) that takes part, or `to`; zero runs are passed
// over a block at a time by the bits below the sign.
[[gnu::always_inline]] inline std::size_t next_taking_part(std::span<const double> v,
                                                           std::size_t from, std::size_t to) {
  for (; to - from >= kLanes; from += kLanes) {
    const std::span<const double> block = block_at(v, from);
    const Bits bits = std::bit_cast<Bits>(at(block, 0)) | std::bit_cast<Bits>(at(block, 1)) |
                      std::bit_cast<Bits>(at(block, 2)) | std::bit_cast<Bits>(at(block, 3));
    if ((bits << 1) != 0) break;
  }
  while (from < to && !takes_part(at(v, from))) ++from;
  return from;
}

}  // namespace qor::clifford::detail
