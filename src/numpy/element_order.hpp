// Whether the elements of a batch may run in any order: the one check every loop asks before it
// spreads a batch over the workers or runs a block of elements at once, and the kernel route the
// answer allows.
#pragma once

#include "numpy/loop.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ranges>

#include "kernels/simd/lanes.hpp"
#include "kernels/simd/route.hpp"
#include "numpy/strided.hpp"

namespace qor::numpy {

// One operand of a batch: element p's component c at base + p * step + c * inner, `length`
// doubles an element (1, inner 0, for a ufunc's scalar operand).
struct BatchOperand {
  const char* base;
  npy_intp step;
  npy_intp inner;
  std::size_t length;
};

// The bytes the first `count` elements of x touch.
inline Extent extent_of(const BatchOperand& x, std::size_t count) {
  const auto start = reinterpret_cast<std::uintptr_t>(x.base);
  if (count == 0 || x.length == 0) return {start, start};
  const Extent elements = extent_of(x.base, x.step, count, sizeof(double));
  const Extent components = extent_of(x.base, x.inner, x.length, sizeof(double));
  // Both spans reach out from the same first double, each to its own side.
  return {elements.lo - (start - components.lo),
          elements.hi + (components.hi - start - sizeof(double))};
}

// Whether the n elements of a batch depend on each other: an output that every element writes
// (batch step 0, as in a reduction), or an output whose memory meets an input's other than element
// for element in the same layout (as in an accumulation, whose inputs are the previous outputs).
// Such a batch runs on the calling thread, its elements in order, and a loop with a scalar route
// takes it (the vector routes read a block of elements before they write it). `outputs` and
// `inputs` are ranges of BatchOperand.
template <class Outputs, class Inputs>
bool elements_depend(const Outputs& outputs, const Inputs& inputs, std::size_t n) {
  if (n <= 1) return false;
  for (const BatchOperand out : outputs) {
    if (out.step == 0) return true;
    const Extent written = extent_of(out, n);
    for (const BatchOperand in : inputs) {
      const bool same = in.base == out.base && in.step == out.step && in.inner == out.inner &&
                        in.length == out.length;
      if (!same && overlaps(written, extent_of(in, n))) return true;
    }
  }
  return false;
}

// The same for a ufunc of scalar operands: `nin` inputs, then the outputs up to `nargs`, at
// data[k] with batch step strides[k].
inline bool elements_depend(char* const* data, const npy_intp* strides, std::size_t n, int nin,
                            int nargs) {
  const auto operand = [&](int k) { return BatchOperand{data[k], strides[k], 0, 1}; };
  return elements_depend(std::views::iota(nin, nargs) | std::views::transform(operand),
                         std::views::iota(0, nin) | std::views::transform(operand), n);
}

// The same for the kernels' strided views: one output of `out_length` doubles an element, inputs
// of `in_length`.
inline bool elements_depend(simd::StridedOut out, std::size_t out_length,
                            std::initializer_list<simd::Strided> inputs, std::size_t in_length,
                            std::size_t n) {
  // A single element depends on nothing; answered before any operand is laid out.
  if (n <= 1) return false;
  const BatchOperand written[] = {{out.base, out.step, out.inner, out_length}};
  const auto read = [in_length](const simd::Strided& in) {
    return BatchOperand{in.base, in.step, in.inner, in_length};
  };
  return elements_depend(written, std::views::transform(inputs, read), n);
}

inline simd::Route route_for(bool in_order) {
  return in_order ? simd::Route::scalar : simd::chosen();
}

}  // namespace qor::numpy
