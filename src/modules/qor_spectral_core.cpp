// The importable module qor_spectral_core. All it does is in the core
// library (qor_spectral_core.libs/, on the run path); its import forwards.
#include "modules/init.hpp"

PyMODINIT_FUNC PyInit_qor_spectral_core(void) { return qor_spectral_core_init(); }
