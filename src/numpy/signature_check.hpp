// The call entry of geometric_product, which checks a whole signature operand
// before NumPy's machinery runs any loop, where NumPy offers no hook of its own.
//
// NumPy may run one call's batch as several loop calls
// (a signature per pair, a batch it cannot merge into one axis), and a loop
// sees only its own part of the signatures; one bad entry in a later part
// would fail the call after earlier parts were written. The ufunc's call
// entry (its vectorcall slot) hands the loop the whole signature operand, and
// the first loop call checks every entry before any product is written. A
// shared signature (stride 0, the common case) is left to the loop, which
// sees all of it every time.
#pragma once

#include "numpy/loop.hpp"

#include <cstddef>
#include <string>

namespace qor::numpy {

// The error of signature entry k, which is v, outside int8.
template <class Entry>
ErrorValue signature_out_of_range(std::size_t k, Entry v) {
  return {PyExc_ValueError, "geometric_product: signature entry " + std::to_string(k) + " is " +
                                std::to_string(v) + ", outside the int8 range -128..127"};
}

// The signature operand of the current geometric_product call on this
// thread, with its core axis last, for the first loop call to check whole
// (none when the call gives the loop nothing to check at once). Returns it
// and forgets it, so that later loop calls of the same call skip it.
PyArrayObject* take_pending_signatures() noexcept;

// Checks every entry of `signatures` (m per pair, the last axis) as the loop
// of `Entry` sees it after NumPy's cast; throws the ErrorValue of the first
// entry outside int8 (the batch in C order), as the loop's own check would.
template <class Entry>
void check_all_signatures(PyArrayObject* signatures, std::size_t m);

// Installs the call entry of geometric_product; -1 with an exception set.
// (It runs once NumPy's C API is imported: registry.hpp.)
int check_signatures_before_products(PyObject* ufunc);

}  // namespace qor::numpy
