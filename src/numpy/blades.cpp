// Blade sets as the Python layer of qor_numpy hands them over (see blades.hpp).
#include "numpy/blades.hpp"

#include <cstddef>

#include "boundary/ref.hpp"
#include "kernels/clifford/clifford.hpp"

namespace qor::numpy {

bool read_blades(PyObject* obj, std::vector<clifford::compact::Bits>& out, const char* what) {
  // Any iterable is accepted; the tuple fixes the length and keeps the borrowed items alive while
  // they are converted.
  const Ref seq = Ref::steal(PySequence_Tuple(obj));
  if (!seq) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(seq.get(), i));
    // All ones is also what 2**64 - 1 converts to, so only the error indicator tells failure
    // apart; a negative int fails here, and out is then left partly filled.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    if (v >> clifford::kMaxGenerators != 0) {
      PyErr_Format(PyExc_ValueError, "%s: blade %llu is past the largest algebra's blades", what,
                   v);
      return false;
    }
    out[static_cast<std::size_t>(i)] = v;
  }
  return true;
}

}  // namespace qor::numpy
