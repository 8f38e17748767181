// The compact products' rules as the Python layer of qor_numpy reads them
// (kernels/clifford/rules.hpp states them): module.cpp lists these as
// private functions of qor_numpy._core.
#pragma once

#include "numpy/loop.hpp"

namespace qor::numpy {

// _compact_rules(): a dict of the generator limit ("max_generators"), the
// operations' names by code ("operations"), the complements' ("complements"), each sign flip's
// negated grades modulo 4 ("flips": name -> four bools), and the models by code ("models": (name,
// signature, first generator's index, point set blades) each).
PyObject* compact_rules(PyObject*, PyObject*);

// _compact_closure(op, n, a, b): the blades the terms of operation `op` reach
// from blade set a by blade set b in an algebra of n generators, ascending
// bitmask, as a tuple.
PyObject* compact_closure(PyObject*, PyObject* args);
// _compact_complement_closure(n, a): the blades the complements of set a
// reach, ascending bitmask, as a tuple.
PyObject* compact_complement_closure(PyObject*, PyObject* args);

}  // namespace qor::numpy
