// The importable module qor_runtime, home of FaultException: the __init__ of
// the package whose __main__ is beside it. All it does is in the core library
// (runtime.cpp here, in qor_spectral_core.libs/, on the run path); its import
// forwards.
#include "modules/init.hpp"

PyMODINIT_FUNC PyInit_qor_runtime(void) { return qor_runtime_init(); }
