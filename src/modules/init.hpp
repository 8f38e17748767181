// The C entry points of the core library (libqor_core), one per extension
// module. They are all the library exports and all a module's own shared
// object calls: nothing of C++ crosses between the two.
#pragma once

#include <Python.h>

#define QOR_MODULE_INIT extern "C" __attribute__((visibility("default"))) PyObject*

QOR_MODULE_INIT qor_spectral_core_init(void) noexcept;
QOR_MODULE_INIT qor_runtime_init(void) noexcept;
QOR_MODULE_INIT qor_numpy_init(void) noexcept;
