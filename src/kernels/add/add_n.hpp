// add_n: the element-wise sum of two float vectors, the smallest user of the
// ordered map.
#pragma once

#include "kernels/types.hpp"

namespace qor {

// result[i] = a[i] + b[i] for i < min(len(a), len(b)): one rounded double
// addition per element.
FloatVec add_n(const FloatVec& a, const FloatVec& b);

}  // namespace qor
