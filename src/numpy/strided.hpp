// Strided access to NumPy operands: elements and core vectors of doubles at
// byte steps, the bytes they touch, and whether a batch's elements depend on
// each other. Everything a loop reads or writes goes through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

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

// Whether the elements of a batch depend on each other: an output that every
// element writes (stride 0, as in a reduction), or an output whose memory
// meets an input's other than element for element (as in an accumulation,
// whose inputs are the previous outputs). Operands are doubles at data[k]
// with batch stride strides[k]; the outputs follow the `nin` inputs.
inline bool elements_depend(char* const* data, const npy_intp* strides, std::size_t n, int nin,
                            int nargs) {
  if (n <= 1) return false;
  for (int j = nin; j < nargs; ++j) {
    if (strides[j] == 0) return true;
    const Extent out = extent_of(data[j], strides[j], n, sizeof(double));
    for (int k = 0; k < nin; ++k) {
      const bool same = data[k] == data[j] && strides[k] == strides[j];
      if (!same && overlaps(out, extent_of(data[k], strides[k], n, sizeof(double)))) return true;
    }
  }
  return false;
}

}  // namespace qor::numpy
