// qor_numpy.spectral_flow(x0, y0, n_steps), the one function of the module
// that is not a ufunc.
#pragma once

#include <Python.h>

#include "boundary/doc.hpp"
#include "numpy/docs.hpp"

namespace qor::numpy {

PyObject* spectral_flow(PyObject* module, PyObject* args, PyObject* kwargs);

inline constexpr auto spectral_flow_doc = signature_doc<docs::kCapacity>(
    "spectral_flow", {"x0", "y0", "n_steps"}, docs::spectral_flow_text.text);

}  // namespace qor::numpy
