// The importable module qor_numpy. All it does is in the core library
// (qor_spectral_core.libs/, on the run path); its import forwards. Importing
// qor_spectral_core loads the same library but never NumPy: only this init
// imports NumPy's C API.
#include "modules/init.hpp"

PyMODINIT_FUNC PyInit_qor_numpy(void) { return qor_numpy_init(); }
