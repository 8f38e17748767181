// The worker pool: per-worker queues, an injector for jobs from outside, and
// fork-join pairs whose right half idle workers may steal; the scheduler and
// the process's pool.
//
// Jobs live on their offerers' stacks, so handing work around never
// allocates (job_queue.hpp). At most one idle worker at a time keeps scanning
// (the searcher): a hot loop of small batches finds it awake, and the other
// workers sleep instead of competing with the calling thread for cores.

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
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "runtime/cpu_relax.hpp"
#include "runtime/elf.hpp"
#include "runtime/failure.hpp"
#include "runtime/job_queue.hpp"
#include "runtime/latch.hpp"
#include "runtime/thread_count.hpp"

namespace qor::pool {
namespace {

using detail::bookkeeping_failed;
using detail::Job;
using detail::JobQueue;
using detail::kFromOutside;
using detail::Latch;
using detail::Piece;
using detail::Task;

// The first sentence of the pool-creation failure; the cause follows it.
constexpr std::string_view kNotInitialized = "The global thread pool has not been initialized.";

// How long the calling thread watches for its job to finish before it sleeps,
// once a worker has started it, and how long it watches for a worker to start
// it at all: a worker that has to be woken takes tens of microseconds to
// come, and a caller that went to sleep meanwhile would need as long again.
// The pause instructions between two looks at the clock.
constexpr std::chrono::microseconds kCallerSpin{50};
constexpr std::chrono::microseconds kCallerPickupSpin{500};
constexpr int kClockBatch = 64;
// How long the searcher keeps scanning for work before it sleeps: batch calls
// from a loop come some microseconds apart, and a wake-up costs more than
// that; a pool without work goes quiet after it.
constexpr std::chrono::microseconds kIdleSpin{100};
// How long a spinning thread waits for work before it yields between its
// looks: long enough for the next call of a hot loop.
constexpr std::chrono::microseconds kPoliteAfter{10};
// Pause instructions between two scans of the searcher: a scan reads one
// counter per queue, a pause lasts tens of nanoseconds.
constexpr int kScanPauses = 4;
// Rounds of find-work-or-yield that a worker waiting for a stolen half makes
// before it sleeps on the half's latch.
constexpr int kJoinRounds = 64;
// Stack a worker faults in before it reports ready, so that the pages its
// leaves use are taken while the pool is created, not at some later call.
constexpr std::size_t kStackTouch = 64 * 1024;

// ---------------------------------------------------------------------------
// The pool

struct Pool;
struct Worker;

// Set on each worker thread to its own record, so that a leaf that starts a
// map of its own runs it on its worker instead of blocking that worker.
thread_local Worker* tl_worker = nullptr;

struct Worker {
  Pool* pool = nullptr;
  std::size_t index = 0;
  std::uint64_t random = 0;  // xorshift state for picking victims
  JobQueue jobs;             // the owner works at the back, thieves take the front
};

// How the start of the workers went; the creating thread waits on it.
struct Startup {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t ready = 0;         // workers running with their thread state in place
  std::size_t failed = 0;        // workers that could not get there
  std::size_t first_failed = 0;  // the lowest such worker, counted from 1
};

struct Pool {
  Pool(std::size_t n, std::size_t tls_bytes, bool may_spin)
      : size(n), thread_data_bytes(tls_bytes), spin(may_spin), workers(new Worker[n]) {
    for (std::size_t i = 0; i < n; ++i) {
      workers[i].pool = this;
      workers[i].index = i;
      // An odd multiplier (2^64 / golden ratio) maps distinct indices to
      // distinct nonzero xorshift seeds.
      workers[i].random = 0x9E37'79B9'7F4A'7C15u * (i + 1);
    }
  }

  const std::size_t size;
  const std::size_t thread_data_bytes;  // what the C library allocates for our thread-locals
  // Whether a thread that waits may spin: only where the thread it waits for
  // can run on another CPU meanwhile. On a single CPU a spinner only delays
  // the thread it waits for, so every wait there sleeps at once.
  const bool spin;
  const std::unique_ptr<Worker[]> workers;
  Startup startup;

  JobQueue injected;

  // Idle workers that are still scanning for work, or on their way to sleep
  // and about to scan once more; an offer that sees one wakes nobody.
  std::atomic<std::size_t> searching{0};

  // Sleeping: an idle worker notes the epoch, scans once more, and sleeps
  // until the epoch moves; an offer that finds no searcher moves it and wakes
  // one sleeper, so no offer goes unseen.
  std::mutex sleep_mutex;
  std::condition_variable wake;
  std::uint64_t epoch = 0;
  std::size_t sleepers = 0;
};

void wake_one(Pool& pool) noexcept {
  try {
    std::lock_guard lock(pool.sleep_mutex);
    ++pool.epoch;
    if (pool.sleepers > 0) pool.wake.notify_one();
  } catch (...) {
    bookkeeping_failed();
  }
}

// Called after a job was queued: a searcher will find it, else a sleeper is
// woken for it.
void announce(Pool& pool) noexcept {
  if (pool.searching.load(std::memory_order_seq_cst) > 0) return;
  wake_one(pool);
}

bool any_queued(const Pool& pool) noexcept {
  if (pool.injected.maybe_nonempty()) return true;
  for (std::size_t i = 0; i < pool.size; ++i) {
    if (pool.workers[i].jobs.maybe_nonempty()) return true;
  }
  return false;
}

// A searcher that found work stops searching; work still queued behind it
// may have been announced to it alone, so it passes the word on.
void stop_searching(Pool& pool) noexcept {
  pool.searching.fetch_sub(1, std::memory_order_seq_cst);
  if (any_queued(pool)) announce(pool);
}

Job* find_work(Worker& w) noexcept {
  if (Job* job = w.jobs.pop_back()) return job;
  Pool& pool = *w.pool;
  w.random ^= w.random << 13;
  w.random ^= w.random >> 7;
  w.random ^= w.random << 17;
  const std::size_t start = static_cast<std::size_t>(w.random % pool.size);
  for (std::size_t k = 0; k < pool.size; ++k) {
    Worker& victim = pool.workers[(start + k) % pool.size];
    if (&victim == &w) continue;
    if (Job* job = victim.jobs.pop_front()) return job;
  }
  return pool.injected.pop_front();
}

void run_piece(Worker& w, const Task& task, Piece piece, bool migrated);

// Runs a job taken from a queue; its failure stays in the job for its owner.
void execute(Worker& w, Job& job) noexcept {
  job.started.store(true, std::memory_order_relaxed);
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
  while (!done.probe() && idle_rounds < kJoinRounds) {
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
  w.jobs.push_back(job);
  announce(*w.pool);
  std::exception_ptr left_error;
  try {
    run_piece(w, task, left, false);
  } catch (...) {
    left_error = std::current_exception();
  }
  // Everything offered after the right half has been taken back or finished
  // by now, so it is either at the back or gone to a thief.
  if (w.jobs.take_back(job)) {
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

// Idle: the first idle worker keeps scanning for a while (where the pool may
// spin), every other one goes to sleep at once; both sleep until something is
// offered. Returns a job if one turned up.
Job* idle_wait(Worker& w) noexcept {
  Pool& pool = *w.pool;
  if (pool.searching.fetch_add(1, std::memory_order_seq_cst) == 0 && pool.spin) {
    auto now = std::chrono::steady_clock::now();
    const auto give_up = now + kIdleSpin;
    const auto polite = now + kPoliteAfter;
    do {
      for (int round = 0; round < kClockBatch / kScanPauses; ++round) {
        if (Job* job = find_work(w)) {
          stop_searching(pool);
          return job;
        }
        for (int i = 0; i < kScanPauses; ++i) cpu_relax();
      }
      // After a while without work, the calling thread may be queued on
      // this core (the scheduler tends to wake a worker beside the thread
      // that woke it): let it run.
      now = std::chrono::steady_clock::now();
      if (now >= polite) std::this_thread::yield();
    } while (now < give_up);
  }
  try {
    std::unique_lock lock(pool.sleep_mutex);
    const std::uint64_t seen = pool.epoch;
    ++pool.sleepers;
    lock.unlock();
    // Counted as searching up to here, so an offer made before this point
    // woke nobody: scan once more before sleeping.
    pool.searching.fetch_sub(1, std::memory_order_seq_cst);
    Job* job = find_work(w);
    lock.lock();
    if (job == nullptr) pool.wake.wait(lock, [&] { return pool.epoch != seen; });
    --pool.sleepers;
    lock.unlock();
    if (job != nullptr && any_queued(pool)) announce(pool);
    return job;
  } catch (...) {
    bookkeeping_failed();
  }
}

// Faults in the top of the worker's stack, one store per page; the empty
// assembly statement that may read the array keeps the stores.
[[gnu::noinline]] void touch_stack() noexcept {
  unsigned char pages[kStackTouch];
  for (std::size_t i = 0; i < kStackTouch; i += 4096) pages[i] = 0;
  asm volatile("" : : "r"(pages) : "memory");
}

// Everything a worker needs in place before it takes any work. The C library
// allocates a thread's thread-local storage of a dynamically loaded library
// on first use and ends the process if that allocation fails; so the worker
// first checks that the allocator has that much for it (the block it frees is
// the one the allocation then reuses), and only then uses its thread-locals:
// its own record and the C++ runtime's exception state.
bool prepare_worker(Worker& w) noexcept {
  if (!elf::room_for_thread_data(w.pool->thread_data_bytes)) return false;
  tl_worker = &w;
  [[maybe_unused]] const volatile int in_flight = std::uncaught_exceptions();
  touch_stack();
  return true;
}

void* worker_main(void* arg) noexcept {
  Worker& w = *static_cast<Worker*>(arg);
  const bool ready = prepare_worker(w);
  {
    Startup& startup = w.pool->startup;
    std::lock_guard lock(startup.mutex);
    if (ready) {
      ++startup.ready;
    } else if (startup.failed++ == 0 || w.index + 1 < startup.first_failed) {
      startup.first_failed = w.index + 1;
    }
    startup.changed.notify_all();
  }
  // A worker without its thread state never touches it: it ends here, and
  // the pool it belongs to is never used.
  if (!ready) return nullptr;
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
// Where the running pool's count came from: written before the pool is
// published, read after it is seen.
constinit ThreadSource g_source = ThreadSource::affinity;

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
  const ThreadCount decided = decide_thread_count();
  const std::size_t n = decided.count;
  // Leaked on purpose: the workers run until the process ends, so the pool is
  // never destroyed, not even by a static destructor at exit.
  Pool* pool = nullptr;
  try {
    pool = new Pool(n, elf::thread_data_bytes(), usable_cpu_count() >= 2);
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
  std::size_t started = 0;
  for (; started < n; ++started) {
    pthread_t thread;
    if (const int error = pthread_create(&thread, &attr, worker_main, &pool->workers[started])) {
      cause = "could not start worker thread " + std::to_string(started + 1) + " of " +
              std::to_string(n) + ": " + describe(error);
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attr);

  // The pool exists once every worker runs with its thread state in place: a
  // worker that only got there at some later call could find no memory left
  // for it, and a failure then could no longer be the pool's.
  Startup& startup = pool->startup;
  std::unique_lock lock(startup.mutex);
  startup.changed.wait(lock, [&] { return startup.ready + startup.failed == started; });
  if (started < n) return nullptr;  // the workers already started stay parked on the leaked pool
  if (startup.failed > 0) {
    cause = "worker thread " + std::to_string(startup.first_failed) + " of " + std::to_string(n) +
            " could not allocate its thread-local storage";
    return nullptr;
  }
  g_source = decided.source;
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

Workers workers() {
  if (Pool* pool = g_pool.load(std::memory_order_acquire)) return {pool->size, g_source, true};
  const ThreadCount next = decide_thread_count();
  return {next.count, next.source, false};
}

bool available() noexcept {
  if (g_pool.load(std::memory_order_acquire) != nullptr) return true;
  try {
    {
      std::lock_guard lock(g_create_mutex);
      if (g_pool.load(std::memory_order_acquire) != nullptr) return true;
      if (g_failure != nullptr) return false;  // reported when it happened
    }
    static_cast<void>(instance());
    return true;
  } catch (...) {
    // The report of the failure, or the lock that cannot be taken, which is a
    // pool as unusable as one that failed.
    return false;
  }
}

void run(std::size_t n, LeafFn body, void* ctx, std::size_t min_leaf) {
  Pool& pool = instance();
  if (n == 0) return;
  const Task task{body, ctx, std::max<std::size_t>(min_leaf, 1)};
  if (Worker* w = tl_worker; w != nullptr && w->pool == &pool) {
    run_piece(*w, task, {0, n, pool.size}, false);
    return;
  }
  Job root{&task, {0, n, pool.size}, kFromOutside, {}, {}};
  pool.injected.push_back(root);
  announce(pool);
  // A small map is over within microseconds, sooner than a sleep and wake-up
  // of this thread would take; watch the latch for a moment before sleeping
  // (where the pool may spin).
  auto now = std::chrono::steady_clock::now();
  auto give_up = now + kCallerPickupSpin;
  const auto polite = now + kPoliteAfter;
  bool started = false;
  while (pool.spin && !root.done.probe()) {
    for (int i = 0; i < kClockBatch && !root.done.probe(); ++i) cpu_relax();
    now = std::chrono::steady_clock::now();
    // A worker that takes this long may share this core: let it run.
    if (now >= polite) std::this_thread::yield();
    if (!started && root.started.load(std::memory_order_relaxed)) {
      started = true;
      give_up = std::min(give_up, now + kCallerSpin);
    }
    if (now >= give_up) break;
  }
  root.done.wait();
  if (root.error) std::rethrow_exception(root.error);
}

}  // namespace qor::pool
