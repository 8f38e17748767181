// The importable module qor_numpy. All it does is in the core library; its
// import forwards.
#include "numpy/init.hpp"

PyMODINIT_FUNC PyInit_qor_numpy(void) { return qor_numpy_init(); }
