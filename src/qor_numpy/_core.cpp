// The extension qor_numpy._core, which the package's __init__ imports. All it
// does is in the core library (qor_spectral_core.libs/, on the run path); its
// import forwards. Importing qor_spectral_core loads the same library but never
// NumPy: only this init imports NumPy's C API.
#include "modules/init.hpp"

PyMODINIT_FUNC PyInit__core(void) { return qor_numpy_init(); }
