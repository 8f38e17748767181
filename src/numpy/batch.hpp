// How a ufunc loop runs its elements: over the worker pool when the batch is
// large enough to be worth splitting, inline on the calling thread otherwise,
// and inline as well when the pool cannot be had.
#pragma once

#include <cstddef>

#include "runtime/failure.hpp"
#include "runtime/parallel_map.hpp"
#include "runtime/pool.hpp"

namespace qor::numpy {

namespace detail {

template <class Body>
void leaf(void* ctx, std::size_t lo, std::size_t hi) {
  (*static_cast<const Body*>(ctx))(lo, hi);
}

// Whether the process's pool can be had: once it could not be created it
// never can (a child of fork() aside), so every batch of this process then
// runs inline. The pool reports its creation failure once, here.
inline bool pool_available() noexcept {
  try {
    return pool::threads() > 1;
  } catch (...) {
    return false;
  }
}

}  // namespace detail

// Calls body(lo, hi) over a partition of [0, n): one call inline for a batch
// of fewer than two leaves or a pool of one thread, otherwise leaves on the
// pool. Every element writes only its own outputs, so the partition changes
// no bit of any result. Rethrows the failure of the lowest failing leaf.
template <class Body>
void run_batch(std::size_t n, const Body& body, Grain grain) {
  if (n == 0) return;
  const std::size_t min_leaf = grain.min_leaf();
  if (n < 2 * min_leaf || !detail::pool_available()) {
    body(std::size_t{0}, n);
    return;
  }
  pool::run(n, &detail::leaf<Body>, const_cast<Body*>(&body), min_leaf);
}

}  // namespace qor::numpy
