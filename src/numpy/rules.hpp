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

// _compact_terms(op, signature, a, b, out): the plan's own terms, a tuple per
// output coefficient in order, each term (factor, a index, b index) in the
// order the plan sums them from +0.0 (for the benchmarks' loops of the same
// terms).
PyObject* compact_terms(PyObject*, PyObject* args);
// _compact_closure(op, n, a, b): the blades the terms of operation `op` reach
// from blade set a by blade set b in an algebra of n generators, ascending
// bitmask, as a tuple.
PyObject* compact_closure(PyObject*, PyObject* args);
// _compact_complement_closure(n, a): the blades the complements of set a
// reach, ascending bitmask, as a tuple.
PyObject* compact_complement_closure(PyObject*, PyObject* args);

}  // namespace qor::numpy
