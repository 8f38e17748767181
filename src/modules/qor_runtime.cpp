// The importable module qor_runtime, home of FaultException. All it does is
// in the core library (qor_spectral_core.libs/, on the run path); its import
// forwards.
#include "modules/init.hpp"

PyMODINIT_FUNC PyInit_qor_runtime(void) { return qor_runtime_init(); }
