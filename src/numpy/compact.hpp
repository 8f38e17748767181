// The factories of compact multivector gufuncs: each makes the gufunc of one
// plan over fixed blade sets (module.cpp lists them as private functions).
#pragma once

#include "numpy/loop.hpp"

namespace qor::numpy {

// _compact_product(op, signature, a, b, out, name, doc): op is the kernel's
// Operation, signature int8 bytes, a, b and out tuples of blade bitmasks.
PyObject* compact_product(PyObject*, PyObject* args);
// _compact_sandwich(signature, m, x, out, name, doc)
PyObject* compact_sandwich(PyObject*, PyObject* args);
// _compact_model(model, signature, m, x, out, name, doc): the sandwich of a
// model's (..., 3) points, model the kernel's Model; (m),(3)->(3).
PyObject* compact_model(PyObject*, PyObject* args);
// _compact_selection(in, out, flips, name, doc): flips one byte per output blade.
PyObject* compact_selection(PyObject*, PyObject* args);
// _compact_complement(kind, signature, in, out, name, doc): kind the kernel's
// Complement (dual, undual, polarity), a signed selection from ~B to B.
PyObject* compact_complement(PyObject*, PyObject* args);
// _compact_sum(subtract, a, b, out, name, doc): a + b or a - b blade by blade,
// a blade missing from an operand set +0.0 there.
PyObject* compact_sum(PyObject*, PyObject* args);
// _compact_versor(kind, signature, sets, name, doc): the fused sequence `kind` (the kernel's
// Versor) over a tuple of blade sets, as versors.hpp lists them for it.
PyObject* compact_versor(PyObject*, PyObject* args);

}  // namespace qor::numpy
