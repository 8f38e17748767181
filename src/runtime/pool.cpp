// The worker pool: per-worker deques, an injector for jobs from outside, and
// fork-join pairs whose right half idle workers may steal.
//
// Every deque is a mutex-protected std::deque: a map makes on the order of T
// offers, so a lock per offer costs nothing next to the element work, and the
// pool stays small enough to check by reading.

#include "runtime/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/cpu_relax.hpp"
#include "runtime/failure.hpp"
#include "runtime/thread_count.hpp"

namespace qor::pool {
namespace {

// The first sentence of the pool-creation failure; the cause follows it.
constexpr std::string_view kNotInitialized = "The global thread pool has not been initialized.";

constexpr const char* kBookkeepingNotice =
    "qor worker pool: detected an unexpected failure in its own bookkeeping; aborting";

// Scans for work (each followed by a yield) that an idle worker makes before
// it sleeps: long enough to pick up the next offer of a running map without a
// wake-up, short enough that a pool without work goes quiet at once.
constexpr int kSpinRounds = 64;
// How long the calling thread watches for its map to finish before it
// sleeps, and how many pause instructions pass between looks at the clock.
constexpr std::chrono::microseconds kCallerSpin{50};
constexpr int kCallerSpinBatch = 64;
// How long an idle worker keeps scanning after its first rounds.
constexpr std::chrono::microseconds kIdleSpin{100};

[[noreturn]] void bookkeeping_failed() noexcept { abort_with(kBookkeepingNotice); }

// ---------------------------------------------------------------------------
// The pool

struct Pool;
struct Worker;

// Set on each worker thread to its own record, so that a leaf that starts a
// map of its own runs it on its worker instead of blocking that worker.
thread_local Worker* tl_worker = nullptr;

// A one-shot completion flag that a thread can spin on or sleep on. The
// setter holds the mutex while it sets and notifies, and every waiter takes
// the mutex after seeing the flag, so the owner may destroy the latch as soon
// as wait() returns.
class Latch {
 public:
  bool probe() const noexcept { return done_.load(std::memory_order_acquire); }

  void set() noexcept {
    try {
      std::lock_guard lock(mutex_);
      done_.store(true, std::memory_order_release);
      ready_.notify_all();
    } catch (...) {
      bookkeeping_failed();
    }
  }

  void wait() noexcept {
    try {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return done_.load(std::memory_order_relaxed); });
    } catch (...) {
      bookkeeping_failed();
    }
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::condition_variable ready_;
};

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

constexpr std::size_t kFromOutside = static_cast<std::size_t>(-1);

// A piece offered to other threads. It lives on the stack of the thread that
// offered it, which does not return before the job is taken back or done.
struct Job {
  const Task* task;
  Piece piece;
  std::size_t owner;  // the offering worker's index, kFromOutside for a run()
  std::exception_ptr error;
  Latch done;
};

struct Worker {
  Pool* pool = nullptr;
  std::size_t index = 0;
  std::uint64_t random = 0;  // xorshift state for picking victims
  std::mutex mutex;
  std::deque<Job*> jobs;  // the owner works at the back, thieves take the front
};

struct Pool {
  explicit Pool(std::size_t n) : size(n), workers(new Worker[n]) {
    for (std::size_t i = 0; i < n; ++i) {
      workers[i].pool = this;
      workers[i].index = i;
      // An odd multiplier (2^64 / golden ratio) maps distinct indices to
      // distinct nonzero xorshift seeds.
      workers[i].random = 0x9E37'79B9'7F4A'7C15u * (i + 1);
    }
  }

  const std::size_t size;
  const std::unique_ptr<Worker[]> workers;

  std::mutex injected_mutex;
  std::deque<Job*> injected;

  // Sleeping: an idle worker notes the epoch, scans once more, and sleeps
  // until the epoch moves; every offer moves it, so no offer goes unseen.
  std::mutex sleep_mutex;
  std::condition_variable wake;
  std::uint64_t epoch = 0;
  std::size_t sleepers = 0;
};

void announce(Pool& pool) noexcept {
  try {
    std::lock_guard lock(pool.sleep_mutex);
    ++pool.epoch;
    if (pool.sleepers > 0) pool.wake.notify_one();
  } catch (...) {
    bookkeeping_failed();
  }
}

void offer(Worker& w, Job& job) noexcept {
  try {
    std::lock_guard lock(w.mutex);
    w.jobs.push_back(&job);
  } catch (...) {
    bookkeeping_failed();
  }
  announce(*w.pool);
}

void inject(Pool& pool, Job& job) noexcept {
  try {
    std::lock_guard lock(pool.injected_mutex);
    pool.injected.push_back(&job);
  } catch (...) {
    bookkeeping_failed();
  }
  announce(pool);
}

// Takes `job` back if no thief has taken it. Everything offered after it has
// been taken back or finished by now, so it is either at the back or gone.
bool take_back(Worker& w, Job& job) noexcept {
  try {
    std::lock_guard lock(w.mutex);
    if (w.jobs.empty() || w.jobs.back() != &job) return false;
    w.jobs.pop_back();
    return true;
  } catch (...) {
    bookkeeping_failed();
  }
}

Job* find_work(Worker& w) noexcept {
  try {
    {
      std::lock_guard lock(w.mutex);
      if (!w.jobs.empty()) {
        Job* job = w.jobs.back();
        w.jobs.pop_back();
        return job;
      }
    }
    Pool& pool = *w.pool;
    w.random ^= w.random << 13;
    w.random ^= w.random >> 7;
    w.random ^= w.random << 17;
    const std::size_t start = static_cast<std::size_t>(w.random % pool.size);
    for (std::size_t k = 0; k < pool.size; ++k) {
      Worker& victim = pool.workers[(start + k) % pool.size];
      if (&victim == &w) continue;
      std::lock_guard lock(victim.mutex);
      if (!victim.jobs.empty()) {
        Job* job = victim.jobs.front();
        victim.jobs.pop_front();
        return job;
      }
    }
    std::lock_guard lock(pool.injected_mutex);
    if (!pool.injected.empty()) {
      Job* job = pool.injected.front();
      pool.injected.pop_front();
      return job;
    }
    return nullptr;
  } catch (...) {
    bookkeeping_failed();
  }
}

void run_piece(Worker& w, const Task& task, Piece piece, bool migrated);

// Runs a job taken from a queue; its failure stays in the job for its owner.
void execute(Worker& w, Job& job) noexcept {
  try {
    run_piece(w, *job.task, job.piece, job.owner != w.index);
  } catch (...) {
    job.error = std::current_exception();
  }
  job.done.set();
}

// Waits for a job a thief has taken, running other work meanwhile; sleeps on
// the latch once there is nothing else to do.
void wait_for(Worker& w, Latch& done) noexcept {
  int idle_rounds = 0;
  while (!done.probe() && idle_rounds < kSpinRounds) {
    if (Job* job = find_work(w)) {
      execute(w, *job);
      idle_rounds = 0;
    } else {
      ++idle_rounds;
      std::this_thread::yield();
    }
  }
  done.wait();
}

void join(Worker& w, const Task& task, Piece left, Piece right) {
  Job job{&task, right, w.index, {}, {}};
  offer(w, job);
  std::exception_ptr left_error;
  try {
    run_piece(w, task, left, false);
  } catch (...) {
    left_error = std::current_exception();
  }
  if (take_back(w, job)) {
    // Nobody took the right half; after a left failure its results would be
    // dropped, so it is not run at all.
    if (!left_error) run_piece(w, task, right, false);
  } else {
    wait_for(w, job.done);
  }
  // The left half holds the lower indices, so its failure wins.
  if (left_error) std::rethrow_exception(left_error);
  if (job.error) std::rethrow_exception(job.error);
}

void run_piece(Worker& w, const Task& task, Piece piece, bool migrated) {
  // A stolen piece ran out of work elsewhere: let it split as if it were a
  // whole map, so that idle workers keep finding work.
  if (migrated) piece.leaves = std::max(piece.leaves, w.pool->size);
  const std::size_t length = piece.hi - piece.lo;
  if (length < 2 * task.min_leaf || piece.leaves < 2) {
    task.body(task.ctx, piece.lo, piece.hi);
    return;
  }
  const std::size_t mid = piece.lo + length / 2;
  // Both halves keep ceil(leaves / 2): halves of equal length get equal
  // shares, so an undisturbed map ends in equal leaves.
  const std::size_t half = piece.leaves - piece.leaves / 2;
  join(w, task, {piece.lo, mid, half}, {mid, piece.hi, half});
}

// Idle: scan a few rounds, then sleep until something is offered. Returns a
// job if one turned up.
Job* idle_wait(Worker& w) noexcept {
  for (int round = 0; round < kSpinRounds; ++round) {
    std::this_thread::yield();
    if (Job* job = find_work(w)) return job;
  }
  // Batch calls from a loop come some microseconds apart: keep looking, with
  // pauses between the scans, a little longer before paying for a sleep and
  // a wake-up.
  const auto give_up = std::chrono::steady_clock::now() + kIdleSpin;
  while (std::chrono::steady_clock::now() < give_up) {
    for (int i = 0; i < kCallerSpinBatch; ++i) cpu_relax();
    if (Job* job = find_work(w)) return job;
  }
  Pool& pool = *w.pool;
  try {
    std::unique_lock lock(pool.sleep_mutex);
    const std::uint64_t seen = pool.epoch;
    lock.unlock();
    if (Job* job = find_work(w)) return job;
    lock.lock();
    ++pool.sleepers;
    pool.wake.wait(lock, [&] { return pool.epoch != seen; });
    --pool.sleepers;
  } catch (...) {
    bookkeeping_failed();
  }
  return nullptr;
}

void* worker_main(void* arg) noexcept {
  Worker& w = *static_cast<Worker*>(arg);
  tl_worker = &w;
  while (true) {
    Job* job = find_work(w);
    if (job == nullptr) job = idle_wait(w);
    if (job != nullptr) execute(w, *job);
  }
}

// ---------------------------------------------------------------------------
// The process's pool

// Guards creation. It is a plain mutex rather than a once-flag: a child of
// fork() inherits a used-up flag but must be able to create its own pool.
constinit std::mutex g_create_mutex;
constinit std::atomic<Pool*> g_pool{nullptr};
constinit const std::string* g_failure = nullptr;  // set once creation fails; leaked
constinit bool g_fork_handlers_set = false;        // stays set in a child, like the handlers

void lock_for_fork() noexcept {
  try {
    g_create_mutex.lock();
  } catch (...) {
    bookkeeping_failed();
  }
}

void unlock_in_parent() noexcept { g_create_mutex.unlock(); }

// The child has none of the workers: forget their pool (leaking it, its
// threads are not there to use it) so that the first batch call here starts
// a fresh one.
void reset_in_child() noexcept {
  g_pool.store(nullptr, std::memory_order_relaxed);
  g_failure = nullptr;
  g_create_mutex.unlock();
}

std::string describe(int error) { return std::system_category().message(error); }

// Starts the pool, or returns nullptr with the cause. Called with
// g_create_mutex held.
Pool* create_pool(std::string& cause) {
  if (!g_fork_handlers_set) {
    if (const int error = pthread_atfork(lock_for_fork, unlock_in_parent, reset_in_child)) {
      cause = "could not register the fork handlers: " + describe(error);
      return nullptr;
    }
    g_fork_handlers_set = true;
  }
  const std::size_t n = default_thread_count();
  // Leaked on purpose: the workers run until the process ends, so the pool is
  // never destroyed, not even by a static destructor at exit.
  Pool* pool = nullptr;
  try {
    pool = new Pool(n);
  } catch (const std::exception& e) {
    cause = "could not set up " + std::to_string(n) + " workers: " + e.what();
    return nullptr;
  }

  pthread_attr_t attr;
  if (const int error = pthread_attr_init(&attr)) {
    cause = "could not prepare the worker threads: " + describe(error);
    return nullptr;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Workers block every asynchronous signal (they inherit the mask), so the
  // interpreter's thread keeps receiving them; a fault on a worker still
  // reaches the process's fault handler.
  sigset_t blocked;
  sigset_t previous;
  sigfillset(&blocked);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
    sigdelset(&blocked, fault);
  pthread_sigmask(SIG_SETMASK, &blocked, &previous);
  for (std::size_t i = 0; i < n; ++i) {
    pthread_t thread;
    if (const int error = pthread_create(&thread, &attr, worker_main, &pool->workers[i])) {
      // The workers already started stay parked on the leaked pool.
      cause = "could not start worker thread " + std::to_string(i + 1) + " of " +
              std::to_string(n) + ": " + describe(error);
      pool = nullptr;
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attr);
  return pool;
}

Pool& instance() {
  if (Pool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
  std::string failure;
  {
    std::lock_guard lock(g_create_mutex);
    if (Pool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
    if (g_failure == nullptr) {
      std::string cause;
      if (Pool* pool = create_pool(cause)) {
        g_pool.store(pool, std::memory_order_release);
        return *pool;
      }
      g_failure = new std::string(std::string(kNotInitialized) + ": " + cause);
    }
    failure = *g_failure;
  }
  // Reported outside the lock: the report takes the report lock, and a fork
  // handler must never wait on one lock while holding the other.
  fail(std::move(failure));
}

}  // namespace

std::size_t threads() { return instance().size; }

void run(std::size_t n, LeafFn body, void* ctx, std::size_t min_leaf) {
  Pool& pool = instance();
  if (n == 0) return;
  const Task task{body, ctx, std::max<std::size_t>(min_leaf, 1)};
  if (Worker* w = tl_worker; w != nullptr && w->pool == &pool) {
    run_piece(*w, task, {0, n, pool.size}, false);
    return;
  }
  Job root{&task, {0, n, pool.size}, kFromOutside, {}, {}};
  inject(pool, root);
  // A small map is over within microseconds, sooner than a sleep and wake-up
  // of this thread would take; watch the latch for a moment before sleeping.
  const auto give_up = std::chrono::steady_clock::now() + kCallerSpin;
  while (!root.done.probe()) {
    for (int i = 0; i < kCallerSpinBatch && !root.done.probe(); ++i) cpu_relax();
    if (std::chrono::steady_clock::now() >= give_up) break;
  }
  root.done.wait();
  if (root.error) std::rethrow_exception(root.error);
}

}  // namespace qor::pool
