// Reading blade sets from the Python layer of qor_numpy: the one form every
// private function over compact multivectors takes them in.
#pragma once

#include "numpy/loop.hpp"

#include <vector>

#include "kernels/clifford/compact.hpp"

namespace qor::numpy {

// A sequence of blade bitmasks, ints below 2**kMaxGenerators, into `out`;
// false with the interpreter's error set (a ValueError that names `what` for
// a blade past the largest algebra's).
bool read_blades(PyObject* obj, std::vector<clifford::compact::Bits>& out, const char* what);

}  // namespace qor::numpy
