// What the loops over element-parallel kernels share: NumPy operands as the kernels' strided
// views, and the route a loop takes.
#pragma once

#include "numpy/loop.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "kernels/simd/lanes.hpp"
#include "kernels/simd/route.hpp"
#include "numpy/strided.hpp"

namespace qor::numpy {

// The bytes `count` elements of `length` doubles touch, element p at p * step and component c at
// c * inner from `p`.
inline Extent core_extent(const char* p, npy_intp step, std::size_t count, npy_intp inner,
                          std::size_t length) {
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  if (count == 0 || length == 0) return {start, start};
  const Extent elements = extent_of(p, step, count, sizeof(double));
  const Extent components = extent_of(p, inner, length, sizeof(double));
  // Both spans reach out from the same first double, each to its own side.
  return {elements.lo - (start - components.lo),
          elements.hi + (components.hi - start - sizeof(double))};
}

// Whether the elements of a batch depend on each other: every element writes the same output, or
// an output meets an input other than element for element. Such a batch runs one element at a
// time, in order (the scalar route); the vector routes read a block of elements before they write
// it.
inline bool outputs_meet_inputs(simd::StridedOut out, std::size_t out_length,
                                std::initializer_list<simd::Strided> inputs, std::size_t in_length,
                                std::size_t n) {
  if (n <= 1) return false;
  if (out.step == 0) return true;
  const Extent written = core_extent(out.base, out.step, n, out.inner, out_length);
  for (const simd::Strided& in : inputs) {
    const bool same = in.base == out.base && in.step == out.step && in.inner == out.inner &&
                      in_length == out_length;
    if (!same && overlaps(written, core_extent(in.base, in.step, n, in.inner, in_length)))
      return true;
  }
  return false;
}

inline simd::Route route_for(bool in_order) {
  return in_order ? simd::Route::scalar : simd::chosen();
}

// The operand from element lo on.
inline simd::Strided from(simd::Strided s, std::size_t lo) { return {s.at(lo), s.step, s.inner}; }
inline simd::StridedOut from(simd::StridedOut s, std::size_t lo) {
  return {s.at(lo), s.step, s.inner};
}

}  // namespace qor::numpy
