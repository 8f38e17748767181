// How a ufunc loop runs its elements: parallel_for over the worker pool (inline
// for a batch too small to split), and inline as well when the pool cannot be
// had, so that no loop ever fails for want of threads.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "runtime/parallel_map.hpp"
#include "runtime/pool.hpp"

namespace qor::numpy {

// Whether the process's pool can be had. When it cannot be created,
// pool::threads() throws its Failure, with a report to standard error, on
// every asking; the outcome is remembered, so that the report appears once
// (only callers asking at the very moment of the first failure may each see
// it) and every later batch runs on the calling thread without asking. A
// forked child asks afresh: it may create a pool of its own.
inline bool pool_usable() noexcept {
  // The process whose pool could not be created; 0 while there is none.
  static std::atomic<pid_t> failed_in{0};
  const pid_t failed = failed_in.load(std::memory_order_relaxed);
  if (failed != 0 && failed == ::getpid()) return false;
  try {
    static_cast<void>(pool::threads());
    return true;
  } catch (...) {
    failed_in.store(::getpid(), std::memory_order_relaxed);
    return false;
  }
}

// Calls body(lo, hi) over a partition of [0, n). Every element writes only its
// own outputs, so the partition changes no bit of any result; where elements
// depend on each other (`in_order`: NumPy's reduce and accumulate feed one
// element's output into the next one's input), one call runs them all in
// order on the calling thread. Rethrows the failure of the lowest failing
// range.
template <class Body>
void run_batch(std::size_t n, const Body& body, Grain grain, bool in_order = false) {
  if (n == 0) return;
  if (in_order || !pool_usable()) {
    body(std::size_t{0}, n);
    return;
  }
  parallel_for(n, body, grain);
}

}  // namespace qor::numpy
