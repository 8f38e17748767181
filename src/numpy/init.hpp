// The C entry point of the ufunc module, called by its importable stub.
#pragma once

#include <Python.h>

#define QOR_NUMPY_INIT extern "C" __attribute__((visibility("default"))) PyObject*

QOR_NUMPY_INIT qor_numpy_init(void) noexcept;
