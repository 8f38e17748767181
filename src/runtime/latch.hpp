// The pool's completion flag, and the failure of the pool's own bookkeeping
// (a lock or a condition variable that fails), which ends the process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "runtime/failure.hpp"

namespace qor::pool::detail {

inline constexpr const char* kBookkeepingNotice =
    "qor worker pool: detected an unexpected failure in its own bookkeeping; aborting";

[[noreturn]] inline void bookkeeping_failed() noexcept { abort_with(kBookkeepingNotice); }

// A one-shot completion flag that a thread can spin on or sleep on. Setting
// it is one atomic exchange, and the mutex and condition variable come in
// only when the waiter has gone to sleep: a waiter that sees the flag while
// spinning returns without touching the setter's cache lines again. The owner
// may destroy the latch as soon as wait() returns: the setter touches nothing
// after its exchange unless a waiter sleeps, and a sleeping waiter returns
// only after the setter has let go of the mutex.
class Latch {
 public:
  bool probe() const noexcept { return state_.load(std::memory_order_acquire) == kDone; }

  void set() noexcept {
    if (state_.exchange(kDone, std::memory_order_acq_rel) != kSleeping) return;
    try {
      std::lock_guard lock(mutex_);
      woken_ = true;
      ready_.notify_all();
    } catch (...) {
      bookkeeping_failed();
    }
  }

  void wait() noexcept {
    if (probe()) return;
    try {
      std::unique_lock lock(mutex_);
      int expected = kRunning;
      if (!state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel,
                                          std::memory_order_acquire) &&
          expected == kDone) {
        return;
      }
      ready_.wait(lock, [this] { return woken_; });
    } catch (...) {
      bookkeeping_failed();
    }
  }

 private:
  static constexpr int kRunning = 0;
  static constexpr int kSleeping = 1;  // a waiter sleeps, or is about to
  static constexpr int kDone = 2;

  std::atomic<int> state_{kRunning};
  bool woken_ = false;  // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable ready_;
};

}  // namespace qor::pool::detail
