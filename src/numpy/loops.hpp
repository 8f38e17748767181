// The strided loops of qor_numpy, one source per kernel family; the table in
// module.cpp registers them. (Each is declared by its NumPy function type,
// so a definition that strays from it does not compile.)
#pragma once

#include "numpy/loop.hpp"

#include <numpy/dtype_api.h>
#include <numpy/ufuncobject.h>

namespace qor::numpy {

// octonion.cpp
PyArrayMethod_StridedLoop octonion_mul_loop;
PyArrayMethod_StridedLoop octonion_norm_loop;
// lattice.cpp
PyArrayMethod_StridedLoop norm_squared_loop;
// spectral.cpp
PyArrayMethod_StridedLoop flow_step_loop;
// affine.cpp
PyArrayMethod_StridedLoop affine_points_loop;
// add.cpp
PyArrayMethod_StridedLoop add_loop;
// clifford.cpp: one loop per dtype of the signature, and the check of the
// core dimensions before any output exists.
PyArrayMethod_StridedLoop geometric_product_int8_loop;
PyArrayMethod_StridedLoop geometric_product_int64_loop;
PyArrayMethod_StridedLoop geometric_product_uint64_loop;
PyUFunc_ProcessCoreDimsFunc geometric_product_core_dims;

}  // namespace qor::numpy
