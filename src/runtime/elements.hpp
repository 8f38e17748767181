// How a loop over strided elements runs them (qor_numpy's ufunc loops):
// parallel_for over the worker pool (inline for a batch too small to split),
// and inline as well when the pool cannot be had, so that no loop ever fails
// for want of threads.
#pragma once

#include <cstddef>

#include "runtime/parallel_map.hpp"
#include "runtime/pool.hpp"

namespace qor {

// Calls body(lo, hi) over a partition of [0, n). Every element writes only its
// own outputs, so the partition changes no bit of any result; where elements
// depend on each other (`in_order`: a reduction or an accumulation feeds one
// element's output into the next one's input), one call runs them all in
// order on the calling thread. Rethrows the failure of the lowest failing
// range.
template <class Body>
void run_elements(std::size_t n, const Body& body, ElementCost cost, bool in_order = false) {
  if (n == 0) return;
  if (in_order || !pool::available()) {
    body(std::size_t{0}, n);
    return;
  }
  parallel_for(n, body, cost);
}

}  // namespace qor
