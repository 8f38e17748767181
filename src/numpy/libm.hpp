// The C library's element-wise functions as float64 ufuncs (libm.cpp), for the
// models whose steps are the platform's sin, cos, ... whatever vector code
// NumPy's own ufuncs pick on a processor.
#pragma once

#include <span>

#include "numpy/registry.hpp"

namespace qor::numpy {

// A ufunc and the module attribute it is found under; its own name is NumPy's
// for the same function, so a warning reads "divide by zero encountered in log".
struct NamedUfunc {
  const char* attribute;
  UfuncDef def;
};

std::span<const NamedUfunc> libm_ufuncs() noexcept;

}  // namespace qor::numpy
