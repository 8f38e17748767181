// The pool's jobs and the queues that hold them: a job is a piece of one
// run() offered to other threads, and lives on the stack of the thread that
// offered it; a queue is a mutex-protected intrusive list of jobs that
// publishes its length, so a scan for work reads counters instead of taking
// locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>

#include "runtime/latch.hpp"
#include "runtime/pool.hpp"

namespace qor::pool::detail {

// What every piece of one run() calls.
struct Task {
  LeafFn body;
  void* ctx;
  std::size_t min_leaf;  // no half shorter than this, at least 1
};

// A contiguous index range and the number of leaves it should become when
// nobody steals from it.
struct Piece {
  std::size_t lo;
  std::size_t hi;
  std::size_t leaves;
};

inline constexpr std::size_t kFromOutside = static_cast<std::size_t>(-1);

// A piece offered to other threads. It lives on the stack of the thread that
// offered it, which does not return before the job is taken back or done.
struct Job {
  const Task* task;
  Piece piece;
  std::size_t owner;  // the offering worker's index, kFromOutside for a run()
  std::exception_ptr error;
  Latch done;
  std::atomic<bool> started{false};  // a worker has taken it
  Job* prev = nullptr;               // links of the queue the job is in
  Job* next = nullptr;
};

// Holds a mutex for a scope; a failure to take it is one of the pool's own.
class Locked {
 public:
  explicit Locked(std::mutex& mutex) noexcept : mutex_(mutex) {
    try {
      mutex_.lock();
    } catch (...) {
      bookkeeping_failed();
    }
  }
  ~Locked() { mutex_.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  std::mutex& mutex_;
};

// A queue of jobs under its own mutex. Its length is published for scans
// without the lock: a scan that reads 0 skips the queue, one that reads more
// takes the lock and looks.
class JobQueue {
 public:
  bool maybe_nonempty() const noexcept { return size_.load(std::memory_order_seq_cst) != 0; }

  void push_back(Job& job) noexcept {
    Locked lock(mutex_);
    job.prev = tail_;
    job.next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = &job;
    tail_ = &job;
    // Sequentially consistent, like the searcher count it pairs with in
    // announce(): either the pusher sees a searcher or the searcher sees this.
    size_.store(size_.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
  }

  // The job at the front (back), taken out, or nullptr.
  Job* pop_front() noexcept { return pop(&JobQueue::head_); }
  Job* pop_back() noexcept { return pop(&JobQueue::tail_); }

  // Takes `job` out if it is still at the back.
  bool take_back(Job& job) noexcept {
    Locked lock(mutex_);
    if (tail_ != &job) return false;
    unlink(job);
    return true;
  }

 private:
  Job* pop(Job* JobQueue::* end) noexcept {
    if (!maybe_nonempty()) return nullptr;
    Locked lock(mutex_);
    Job* job = this->*end;
    if (job != nullptr) unlink(*job);
    return job;
  }

  void unlink(Job& job) noexcept {
    (job.prev != nullptr ? job.prev->next : head_) = job.next;
    (job.next != nullptr ? job.next->prev : tail_) = job.prev;
    job.prev = job.next = nullptr;
    size_.store(size_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  }

  std::mutex mutex_;
  Job* head_ = nullptr;
  Job* tail_ = nullptr;
  std::atomic<std::size_t> size_{0};
};

}  // namespace qor::pool::detail
