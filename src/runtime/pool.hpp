// The process-wide worker pool: a small work-stealing fork-join pool.
//
// The pool starts its T threads on first use and keeps them until the process
// ends. An outside thread hands a whole index range in as one job and blocks
// until it is done; the workers split it into contiguous leaves, and the
// failure of the lowest failing leaf comes back to the caller.
#pragma once

#include <cstddef>

#include "runtime/thread_count.hpp"

namespace qor::pool {

// The thread count of the process's pool, creating the pool on first use.
// Throws the pool-creation Failure (via qor::fail) on this and every later
// call if creation failed.
std::size_t threads();

// How many workers the process's pool has, or would start now, and where the
// number came from. Starts nothing: a running pool answers with the count and
// source it started with, fixed for the process; before that, the answer is
// the thread count decided afresh from the environment as it stands.
struct Workers {
  std::size_t count;
  ThreadSource source;
  bool started;
};
Workers workers();

// Whether the process's pool exists or can be created, for a caller that can
// do without it (and runs its batch inline instead). Never throws: the one
// call that fails to create the pool reports that failure, as threads()
// would; after it, the answer is false without asking again or reporting
// (only callers asking at the very moment of the failure may each see a
// report). A forked child asks afresh: it may create a pool of its own.
bool available() noexcept;

// Runs body(ctx, lo, hi) over a partition of [0, n) into contiguous leaves on
// the pool and blocks the caller until done; rethrows the failure of the
// lowest failing leaf. Any number of outside (non-worker) threads may call it
// at once: each hands in its own job and waits on its own latch; a call from
// inside a leaf runs on the worker that makes it. A piece is split
// only into halves of at least `min_leaf` indices: a leaf of less work than a
// hand-off to another worker costs is not worth one. Only speed depends on it.
using LeafFn = void (*)(void* ctx, std::size_t lo, std::size_t hi);
void run(std::size_t n, LeafFn body, void* ctx, std::size_t min_leaf = 1);

}  // namespace qor::pool
