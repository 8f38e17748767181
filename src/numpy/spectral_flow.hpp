// qor_numpy.spectral_flow(x0, y0, n_steps), the one function of the module
// that is not a ufunc.
#pragma once

#include <Python.h>

#include "boundary/doc.hpp"

namespace qor::numpy {

PyObject* spectral_flow(PyObject* module, PyObject* args, PyObject* kwargs);

inline constexpr Doc spectral_flow_doc = signature_doc(
    "spectral_flow", {"x0", "y0", "n_steps"},
    "The trajectory of every broadcast start (x0, y0): shape broadcast(x0, y0).shape + "
    "(n_steps + 1, 2), each the start followed by n_steps flow steps.");

}  // namespace qor::numpy
