// What a compact multivector gufunc keeps, and its one loop: the factories
// (compact_factories.cpp) make the one, the loop (compact_loop.cpp) reads it.
#pragma once

#include "numpy/loop.hpp"

#include <numpy/dtype_api.h>
#include <numpy/ufuncobject.h>

#include <string>
#include <utility>

#include "kernels/clifford/compact_plan.hpp"

namespace qor::numpy {

// A compact gufunc's plan, and the texts and arrays NumPy keeps pointers to
// for the ufunc's life. Its loop finds it through the ufunc's data pointer.
struct CompactUfunc {
  CompactUfunc(clifford::compact::AnyPlan p, std::string n, std::string d)
      : plan(std::move(p)), name(std::move(n)), doc(std::move(d)) {}

  clifford::compact::AnyPlan plan;
  std::string name;
  std::string doc;
  std::string signature;
  // Whether the loop passes its elements' floating-point flags on to NumPy (a fused sequence
  // with its divisions and square roots), rather than leaving none.
  bool reports_flags = false;
  void* data[1] = {nullptr};
};

// The float64 loop of every compact gufunc, of one, two or three inputs.
PyArrayMethod_StridedLoop compact_loop;
// The float32 loop of those whose plan runs in float32 (plan.float32()): one element at a time,
// the plan's scalar route.
PyArrayMethod_StridedLoop compact_loop_float32;

}  // namespace qor::numpy
