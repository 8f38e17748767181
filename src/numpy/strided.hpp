// Strided access to NumPy operands: elements and core vectors of doubles at
// byte steps, the kernels' strided views of them, and the bytes they touch.
// Everything a loop reads or writes goes through here (whether a batch's
// elements may run in any order: element_order.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

#include "kernels/simd/lanes.hpp"
#include "numpy/loop.hpp"

namespace qor::numpy {

inline char* at_index(char* base, npy_intp step, std::size_t i) {
  return base + static_cast<npy_intp>(i) * step;
}

inline double load(const char* p) {
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store(char* p, double v) { std::memcpy(p, &v, sizeof v); }

// Copies `out.size()` doubles spaced `step` bytes apart from p.
inline void gather(const char* p, npy_intp step, std::span<double> out) {
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = load(p + static_cast<npy_intp>(k) * step);
}

inline void scatter(std::span<const double> values, char* p, npy_intp step) {
  for (std::size_t k = 0; k < values.size(); ++k)
    store(p + static_cast<npy_intp>(k) * step, values[k]);
}

// A vector operand of `length` doubles: a view of the array's own memory when
// it is contiguous, else a copy in `scratch`.
inline std::span<const double> vector_at(const char* p, npy_intp step, std::size_t length,
                                         std::vector<double>& scratch) {
  if (length <= 1 || step == static_cast<npy_intp>(sizeof(double))) {
    return {reinterpret_cast<const double*>(p), length};
  }
  scratch.resize(length);
  gather(p, step, scratch);
  return scratch;
}

// The bytes that `count` items of `size` bytes spaced `step` apart from p
// touch, as [lo, hi).
struct Extent {
  std::uintptr_t lo;
  std::uintptr_t hi;
};

inline Extent extent_of(const char* p, npy_intp step, std::size_t count, std::size_t size) {
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  if (count == 0) return {start, start};
  const npy_intp span = static_cast<npy_intp>(count - 1) * step;
  const std::uintptr_t first = span < 0 ? start - static_cast<std::uintptr_t>(-span) : start;
  const std::uintptr_t last = span < 0 ? start : start + static_cast<std::uintptr_t>(span);
  return {first, last + size};
}

inline bool overlaps(Extent a, Extent b) { return a.lo < b.hi && b.lo < a.hi; }

// One element's vector: `length` doubles `step` bytes apart from p.
struct VectorAt {
  const char* p;
  npy_intp step;
  std::size_t length;
};

// Whether a kernel that reads its inputs while it writes may write an element's result straight
// into `out`: out contiguous, and meeting none of the inputs.
inline bool may_write_in_place(VectorAt out, std::initializer_list<VectorAt> inputs) {
  if (out.length > 1 && out.step != static_cast<npy_intp>(sizeof(double))) return false;
  const Extent written = extent_of(out.p, out.step, out.length, sizeof(double));
  for (const VectorAt& in : inputs) {
    if (overlaps(written, extent_of(in.p, in.step, in.length, sizeof(double)))) return false;
  }
  return true;
}

// A kernel's strided view from element lo on.
inline simd::Strided from(simd::Strided s, std::size_t lo) { return {s.at(lo), s.step, s.inner}; }
inline simd::StridedOut from(simd::StridedOut s, std::size_t lo) {
  return {s.at(lo), s.step, s.inner};
}

}  // namespace qor::numpy
