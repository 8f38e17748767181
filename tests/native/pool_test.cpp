// Native checks of the worker pool, the ordered map and add_n.
//
// Usage: pool_test GROUP [ARGS]; each group runs in a fresh process because
// the pool is created once per process. Exit status 0 when every check holds.
//   map T|default      ordering, leaves, failures, nesting, concurrent outside callers,
//                      parallel_for, add_n
//   cgroup             default_thread_count on fake cgroup trees and the variable
//   fork               a child forked after the pool exists gets a pool of its own
//   create-fail K      the pool's K-th thread cannot start (needs pthread_create_shim)
//   start-fail K       the pool's K-th thread starts without memory (needs the shim's malloc)

#include "runtime/pool.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <numeric>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bodies/bodies.hpp"
#include "bodies/types.hpp"
#include "check.hpp"
#include "failure_stub.hpp"
#include "runtime/failure.hpp"
#include "runtime/parallel_map.hpp"
#include "runtime/thread_count.hpp"

namespace {

using qor::test::bits;
using qor::test::hex;

#define CHECK(cond, what) \
  qor::test::check(       \
      (cond), std::string(#cond " -- ") + (what) + " (line " + std::to_string(__LINE__) + ")")

std::vector<std::string> task_ids() {
  std::vector<std::string> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ids.emplace_back(entry->d_name);
    }
    closedir(dir);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::size_t task_count() { return task_ids().size(); }

// The blocked-signal mask of one thread of this process.
std::uint64_t blocked_signals(const std::string& id) {
  std::ifstream status("/proc/self/task/" + id + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

constexpr std::uint64_t signal_bit(int sig) { return std::uint64_t{1} << (sig - 1); }

// The sanitizer's runtime starts a helper thread with the first thread of the
// process; start it now so that thread counts see only the pool.
void settle_runtime_threads() {
#if defined(__SANITIZE_THREAD__)
  std::thread([] {}).join();
#endif
}

// The message of the failure a call ends in, or "" when it returns.
template <class Fn>
std::string failure_of(Fn&& fn) {
  try {
    fn();
  } catch (const qor::Failure& f) {
    return f.message;
  }
  return "";
}

std::vector<double> iota_values(std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i);
  return v;
}

// ---------------------------------------------------------------------------
// map T

constexpr std::size_t kSizes[] = {0,  1,  2,  3,  4,   5,   7,    8,     9,     15,
                                  16, 17, 31, 33, 100, 257, 1000, 10007, 100003};

void test_thread_count(std::size_t expected) {
  settle_runtime_threads();
  const auto old_ids = task_ids();
  const std::size_t before = old_ids.size();
  const std::size_t t = qor::pool::threads();
  CHECK(t == expected, "threads() = " + std::to_string(t));
  const auto ids = task_ids();
  const std::size_t after = ids.size();
  CHECK(after == before + t, "tasks before " + std::to_string(before) + ", after " +
                                 std::to_string(after) + ", T " + std::to_string(t));
  // Interrupts go to the calling thread, faults still reach a handler.
  std::vector<std::string> workers;
  std::set_difference(ids.begin(), ids.end(), old_ids.begin(), old_ids.end(),
                      std::back_inserter(workers));
  for (const std::string& id : workers) {
    // A thread starts with every signal blocked until its start-up code sets
    // the mask it inherited; give it time to get there.
    std::uint64_t mask = blocked_signals(id);
    for (int wait = 0; wait < 1000 && (mask & signal_bit(SIGSEGV)) != 0; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      mask = blocked_signals(id);
    }
    CHECK((mask & signal_bit(SIGINT)) != 0 && (mask & signal_bit(SIGTERM)) != 0 &&
              (mask & signal_bit(SIGSEGV)) == 0,
          "worker " + id + " blocks " + std::to_string(mask));
  }
  CHECK((blocked_signals(std::to_string(getpid())) & signal_bit(SIGINT)) == 0,
        "the calling thread's mask is restored");
  // Later calls and maps reuse the same threads.
  (void)qor::pool::threads();
  (void)qor::parallel_map(iota_values(5000), [](double x) { return x; });
  CHECK(task_count() == after, "tasks after a map: " + std::to_string(task_count()));
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void test_idle_workers_sleep() {
  (void)qor::parallel_map(iota_values(20000), [](double x) { return x; });
  // Spinning ends within a few scans; afterwards a pool that kept polling
  // would burn about a CPU per worker over the window.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double used = process_cpu_seconds() - before;
  CHECK(used < 0.1, "CPU seconds used by an idle pool in 0.5 s: " + std::to_string(used));
}

void test_order() {
  const auto caller = std::this_thread::get_id();
  for (std::size_t n : kSizes) {
    const std::vector<double> items = iota_values(n);
    std::vector<std::thread::id> ran_on(n);
    const auto result = qor::parallel_map(items, [&](double x) {
      ran_on[static_cast<std::size_t>(x)] = std::this_thread::get_id();
      return 3.0 * x + 0.5;
    });
    bool ordered = result.size() == n;
    for (std::size_t i = 0; ordered && i < n; ++i) {
      ordered = bits(result[i]) == bits(3.0 * static_cast<double>(i) + 0.5);
    }
    CHECK(ordered, "parallel_map order, n = " + std::to_string(n));
    const auto on_caller = std::count(ran_on.begin(), ran_on.end(), caller);
    // One element runs on the calling thread; more go to the workers entirely.
    CHECK(on_caller == (n == 1 ? 1 : 0),
          "n = " + std::to_string(n) + ": " + std::to_string(on_caller) + " on the caller");
  }
}

void test_zip_and_kinds() {
  // The left operand comes first and the longer side's surplus is ignored.
  for (auto [nl, nr] : {std::pair<std::size_t, std::size_t>{0, 5},
                        {5, 0},
                        {1, 3},
                        {3, 1},
                        {1000, 999},
                        {999, 1000},
                        {4096, 4096}}) {
    const auto left = iota_values(nl);
    std::vector<double> right(nr);
    for (std::size_t i = 0; i < nr; ++i) right[i] = 0.25 * static_cast<double>(i);
    const auto r = qor::parallel_zip_map(left, right, [](double a, double b) { return a - b; });
    bool ok = r.size() == std::min(nl, nr);
    for (std::size_t i = 0; ok && i < r.size(); ++i) ok = bits(r[i]) == bits(left[i] - right[i]);
    CHECK(ok, "zip " + std::to_string(nl) + " x " + std::to_string(nr));
  }

  // A batch of vectors of their own lengths, mapped to vectors, arrays and pairs.
  qor::Vectors batch;
  const std::size_t n = 777;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < i % 5; ++k) batch.push_value(static_cast<double>(i * 10 + k));
    batch.close_vector();
  }
  const auto vecs = qor::parallel_map(
      batch, [](std::span<const double> v) { return qor::FloatVec(v.rbegin(), v.rend()); });
  const auto octs = qor::parallel_map(batch, [](std::span<const double> v) {
    qor::Octonion o{};
    o[0] = static_cast<double>(v.size());
    o[7] = v.empty() ? -1.0 : v[0];
    return o;
  });
  const auto xs = iota_values(n);
  const auto pairs = qor::parallel_zip_map(
      batch, std::span<const double>(xs),
      [](std::span<const double> v, double x) { return qor::Pairs(v.size(), qor::Pair{x, -x}); });
  bool ok = vecs.size() == n && octs.size() == n && pairs.size() == n;
  for (std::size_t i = 0; ok && i < n; ++i) {
    const std::size_t len = i % 5;
    ok = vecs[i].size() == len && octs[i][0] == static_cast<double>(len) && pairs[i].size() == len;
    for (std::size_t k = 0; ok && k < len; ++k) {
      ok = vecs[i][k] == static_cast<double>(i * 10 + (len - 1 - k)) &&
           pairs[i][k].x == static_cast<double>(i) && pairs[i][k].y == -static_cast<double>(i);
    }
    ok = ok && octs[i][7] == (len == 0 ? -1.0 : static_cast<double>(i * 10));
  }
  CHECK(ok, "batch maps to vectors, octonions and pair sequences");
}

struct LeafLog {
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::size_t>> leaves;
  static void record(void* self, std::size_t lo, std::size_t hi) {
    auto& log = *static_cast<LeafLog*>(self);
    std::lock_guard lock(log.mutex);
    log.leaves.emplace_back(lo, hi);
  }
};

// The leaf holding index 0 does not finish until every other index is done,
// so the other workers must take all the rest: the halves they take split
// again, and the map ends in more leaves than the T of an undisturbed one (T a
// power of two, where halving gives exactly T).
struct StuckLeaf {
  std::size_t n;
  LeafLog log;
  std::atomic<std::size_t> others_done{0};
  std::atomic<bool> timed_out{false};
  static void run(void* self, std::size_t lo, std::size_t hi) {
    auto& s = *static_cast<StuckLeaf*>(self);
    LeafLog::record(&s.log, lo, hi);
    if (lo != 0) {
      s.others_done += hi - lo;
      return;
    }
    // Bounded only so that a broken pool fails instead of hanging.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (s.others_done.load() != s.n - hi) {
      if (std::chrono::steady_clock::now() > give_up) {
        s.timed_out = true;
        return;
      }
      std::this_thread::yield();
    }
  }
};

void test_stuck_leaf(std::size_t t) {
  StuckLeaf stuck{4096, {}, {}, {}};
  qor::pool::run(stuck.n, &StuckLeaf::run, &stuck);
  CHECK(!stuck.timed_out.load(), "the other workers took all the other indices");
  CHECK(stuck.log.leaves.size() > t,
        std::to_string(stuck.log.leaves.size()) + " leaves with one stuck, T " + std::to_string(t));
}

void test_leaves(std::size_t t) {
  for (std::size_t n : {2, 3, 7, 64, 1000, 100000}) {
    for (int round = 0; round < 5; ++round) {
      LeafLog log;
      qor::pool::run(n, &LeafLog::record, &log);
      std::sort(log.leaves.begin(), log.leaves.end());
      bool partition =
          !log.leaves.empty() && log.leaves.front().first == 0 && log.leaves.back().second == n;
      for (std::size_t k = 0; partition && k < log.leaves.size(); ++k) {
        partition = log.leaves[k].first < log.leaves[k].second &&
                    (k == 0 || log.leaves[k - 1].second == log.leaves[k].first);
      }
      const std::string where =
          "n = " + std::to_string(n) + ", " + std::to_string(log.leaves.size()) + " leaves";
      CHECK(partition, "leaves are a contiguous partition of [0, n), " + where);
      CHECK(log.leaves.size() >= std::min(t, n), "at least min(T, n) leaves, " + where);
      // A single worker has nobody to share with: the range stays one leaf.
      if (t == 1) CHECK(log.leaves.size() == 1, "T = 1 makes one leaf, " + where);
    }
  }
  if (t >= 2 && std::has_single_bit(t)) test_stuck_leaf(t);
  // A minimum leaf length keeps every half at least that long, and a range
  // shorter than two of them whole, however many workers there are.
  for (const auto& [n, min_leaf] : {std::pair<std::size_t, std::size_t>{100, 64}, {1000, 100}}) {
    for (int round = 0; round < 5; ++round) {
      LeafLog log;
      qor::pool::run(n, &LeafLog::record, &log, min_leaf);
      std::size_t covered = 0;
      bool long_enough = true;
      for (const auto& [lo, hi] : log.leaves) {
        covered += hi - lo;
        long_enough = long_enough && hi - lo >= min_leaf;
      }
      const std::string where = "n = " + std::to_string(n) + ", min_leaf " +
                                std::to_string(min_leaf) + ", " +
                                std::to_string(log.leaves.size()) + " leaves";
      CHECK(covered == n && long_enough, "every leaf at least min_leaf long, " + where);
      if (n < 2 * min_leaf) CHECK(log.leaves.size() == 1, "a short range stays whole, " + where);
      if (t >= 2 && n >= 2 * min_leaf)
        CHECK(log.leaves.size() >= 2, "a long range still splits, " + where);
    }
  }
}

std::string element_message(std::size_t i) { return "element " + std::to_string(i) + " failed"; }

void test_failures() {
  std::atomic<int> in_flight{0};
  struct InFlight {
    std::atomic<int>& count;
    explicit InFlight(std::atomic<int>& c) : count(c) { ++count; }
    ~InFlight() { --count; }
  };

  // Elements 3 and 7 both fail; slow elements above them must still have
  // finished when the failure reaches the caller.
  const auto items = iota_values(64);
  const std::string first = failure_of([&] {
    qor::parallel_map(items, [&](double x) {
      InFlight guard(in_flight);
      const auto i = static_cast<std::size_t>(x);
      if (i == 3 || i == 7) qor::fail(element_message(i));
      if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return x;
    });
  });
  CHECK(first == element_message(3), "got \"" + first + "\"");
  CHECK(in_flight.load() == 0, "elements still running after the map returned");

  // Random failing sets: the lowest failing index always wins.
  std::mt19937_64 rng(20240611);
  int wrong = 0;
  for (int round = 0; round < 150; ++round) {
    const std::size_t n = 2 + rng() % 3000;
    std::vector<char> failing(n, 0);
    std::size_t lowest = n;
    for (std::size_t k = 1 + rng() % 8; k > 0; --k) {
      const std::size_t i = rng() % n;
      failing[i] = 1;
      lowest = std::min(lowest, i);
    }
    const auto values = iota_values(n);
    const std::string got = failure_of([&] {
      qor::parallel_map(values, [&](double x) {
        InFlight guard(in_flight);
        const auto i = static_cast<std::size_t>(x);
        if (failing[i]) qor::fail(element_message(i));
        return x;
      });
    });
    if (got != element_message(lowest) || in_flight.load() != 0) {
      ++wrong;
      std::fprintf(stderr, "round %d: n %zu lowest %zu got \"%s\"\n", round, n, lowest,
                   got.c_str());
    }
    // The pool is unharmed: the next map works.
    const auto after = qor::parallel_map(values, [](double x) { return x + 1.0; });
    if (after.size() != n || after[n - 1] != static_cast<double>(n)) ++wrong;
  }
  CHECK(wrong == 0, std::to_string(wrong) + " of 150 random failing sets went wrong");

  // Any exception travels, not only Failure; the lowest index decides the type.
  for (std::size_t n : {2, 50, 5000}) {
    const auto values = iota_values(n);
    bool got_bad_alloc = false;
    try {
      qor::parallel_map(values, [&](double x) {
        const auto i = static_cast<std::size_t>(x);
        if (i == n / 2) throw std::bad_alloc();
        if (i == n - 1) qor::fail("higher index");
        return x;
      });
    } catch (const std::bad_alloc&) {
      got_bad_alloc = true;
    } catch (...) {
    }
    CHECK(got_bad_alloc, "bad_alloc below a Failure wins, n = " + std::to_string(n));
    std::string what;
    try {
      qor::parallel_zip_map(values, values, [&](double x, double) {
        if (x == 0.0) throw std::runtime_error("first element");
        return x;
      });
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    CHECK(what == "first element", "runtime_error carried, n = " + std::to_string(n));
  }

  // A failing element of a one-element map fails on the calling thread.
  CHECK(failure_of([] {
          qor::parallel_map(iota_values(1), [](double) -> double { qor::fail("only one"); });
        }) == "only one",
        "one-element failure");
}

void test_nested() {
  // Each outer element runs a map of its own from inside a worker.
  const std::size_t outer = 48;
  const std::size_t inner = 200;
  const auto sums = qor::parallel_map(iota_values(outer), [&](double x) {
    const auto parts =
        qor::parallel_map(iota_values(inner), [x](double y) { return x * 1000.0 + y; });
    double sum = 0.0;
    for (double p : parts) sum += p;
    return sum;
  });
  bool ok = sums.size() == outer;
  for (std::size_t i = 0; ok && i < outer; ++i) {
    double expected = 0.0;
    for (std::size_t j = 0; j < inner; ++j)
      expected += static_cast<double>(i) * 1000.0 + static_cast<double>(j);
    ok = bits(sums[i]) == bits(expected);
  }
  CHECK(ok, "nested maps");

  // Inner failures at outer 5 and 9: outer 5's lowest inner failure wins.
  const std::string got = failure_of([&] {
    qor::parallel_map(iota_values(outer), [&](double x) {
      const auto i = static_cast<std::size_t>(x);
      return qor::parallel_map(
                 iota_values(inner),
                 [i](double y) {
                   const auto j = static_cast<std::size_t>(y);
                   if ((i == 5 || i == 9) && (j == 17 || j == 150)) {
                     qor::fail("inner " + std::to_string(i) + " " + std::to_string(j));
                   }
                   return y;
                 })
          .size();
    });
  });
  CHECK(got == "inner 5 17", "got \"" + got + "\"");
}

void test_concurrent_callers() {
  // Several outside threads hand in maps at once (the module never does, the
  // pool must not care).
  constexpr int kCallers = 3;
  constexpr int kRounds = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([c, &wrong] {
      std::mt19937 rng(static_cast<unsigned>(c) + 1);
      for (int round = 0; round < kRounds; ++round) {
        const std::size_t n = rng() % 2500;
        const auto values = iota_values(n);
        const bool failing = round % 4 == 3 && n > 0;
        const std::size_t bad = failing ? rng() % n : n;
        try {
          const auto r = qor::parallel_map(values, [&](double x) {
            if (static_cast<std::size_t>(x) == bad) qor::fail(element_message(bad));
            return x * 2.0 + static_cast<double>(c);
          });
          bool ok = !failing && r.size() == n;
          for (std::size_t i = 0; ok && i < n; ++i) {
            ok = r[i] == static_cast<double>(i) * 2.0 + static_cast<double>(c);
          }
          if (!ok) ++wrong;
        } catch (const qor::Failure& f) {
          if (!failing || f.message != element_message(bad)) ++wrong;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  CHECK(wrong.load() == 0, std::to_string(wrong.load()) + " wrong concurrent maps");
}

// parallel_for: every index handed to exactly one call, in contiguous ranges that cover [0, n);
// the lowest failing range's failure comes back.
void test_parallel_for() {
  for (const std::size_t n : {0, 1, 2, 3, 100, 4097, 50000}) {
    for (const std::size_t ops : {1, 100, 1 << 14}) {
      std::vector<std::atomic<int>> seen(n);
      std::atomic<bool> reversed{false};
      qor::parallel_for(
          n,
          [&](std::size_t lo, std::size_t hi) {
            if (lo >= hi) reversed = true;
            for (std::size_t i = lo; i < hi; ++i) seen[i].fetch_add(1, std::memory_order_relaxed);
          },
          qor::ElementCost{ops});
      const bool once =
          std::all_of(seen.begin(), seen.end(), [](const std::atomic<int>& c) { return c == 1; });
      CHECK(once && !reversed, "parallel_for over " + std::to_string(n) + " at " +
                                   std::to_string(ops) + " operations each");
    }
  }
  for (const std::size_t bad : {0, 7, 31999}) {
    const std::string got = failure_of([&] {
      qor::parallel_for(
          32000,
          [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
              if (i == bad || i == bad + 1 || i == 31999) qor::fail(element_message(i));
            }
          },
          qor::ElementCost{1 << 14});
    });
    CHECK(got == element_message(bad),
          "parallel_for failing at " + std::to_string(bad) + ": got \"" + got + "\"");
  }
}

// Outside threads (as the NumPy boundary calls, the interpreter lock released) start maps on the
// pool at the same moment, of every kind and size, some failing, some nested; each checks every
// result of its own.
void test_outside_threads_at_once() {
  constexpr int kCallers = 4;
  constexpr int kRounds = 12;
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([c, &ready, &wrong] {
      // All callers begin together, so that their first jobs meet in the injector.
      ready.fetch_add(1);
      while (ready.load() < kCallers) std::this_thread::yield();
      std::mt19937 rng(static_cast<unsigned>(c) * 7919 + 3);
      const double tag = static_cast<double>(c) * 1e6;
      for (int round = 0; round < kRounds; ++round) {
        const std::size_t n = round % 3 == 0 ? 20000 + rng() % 20000 : rng() % 3000;
        const auto values = iota_values(n);
        switch (round % 4) {
          case 0: {  // a map of this caller's own values
            const auto r =
                qor::parallel_map(values, [tag](double x) { return x + tag; }, qor::ElementCost{4});
            bool ok = r.size() == n;
            for (std::size_t i = 0; ok && i < n; ++i) ok = r[i] == static_cast<double>(i) + tag;
            if (!ok) ++wrong;
            break;
          }
          case 1: {  // add_n against its reference, bit for bit
            std::vector<double> b(n);
            for (std::size_t i = 0; i < n; ++i) b[i] = tag * 1e-9 + static_cast<double>(rng() % 97);
            const auto r = qor::bodies::add_n(values, b);
            bool ok = r.size() == n;
            for (std::size_t i = 0; ok && i < n; ++i) ok = bits(r[i]) == bits(values[i] + b[i]);
            if (!ok) ++wrong;
            break;
          }
          case 2: {  // a parallel_for writing its own outputs, each leaf a nested map
            std::vector<double> out(n, -1.0);
            qor::parallel_for(
                n,
                [&](std::size_t lo, std::size_t hi) {
                  const auto inner =
                      qor::parallel_map(std::span<const double>(values).subspan(lo, hi - lo),
                                        [tag](double x) { return 2.0 * x + tag; });
                  std::copy(inner.begin(), inner.end(), out.begin() + static_cast<long>(lo));
                },
                qor::ElementCost{64});
            bool ok = true;
            for (std::size_t i = 0; ok && i < n; ++i)
              ok = out[i] == 2.0 * static_cast<double>(i) + tag;
            if (!ok) ++wrong;
            break;
          }
          default: {  // a failing map: its own lowest failure, never another caller's
            const std::size_t bad = n == 0 ? 0 : rng() % n;
            const std::string want =
                n == 0 ? "" : "caller " + std::to_string(c) + " " + element_message(bad);
            const std::string got = failure_of([&] {
              qor::parallel_map(values, [&](double x) {
                const auto i = static_cast<std::size_t>(x);
                if (i == bad || (i > bad && i % 5 == 0)) {
                  qor::fail("caller " + std::to_string(c) + " " + element_message(i));
                }
                return x;
              });
            });
            if (got != want) ++wrong;
            break;
          }
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  CHECK(wrong.load() == 0, std::to_string(wrong.load()) + " wrong results among outside callers");
}

void test_add_n() {
  using V = qor::FloatVec;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double big = std::numeric_limits<double>::max();
  struct Case {
    V a, b, expected;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{1.0}, {}, {}},
      {{}, {1.0}, {}},
      {{1.0, 2.0, 3.0}, {10.0}, {11.0}},
      {{1.0}, {2.0, 3.0}, {3.0}},
      {{-0.0}, {-0.0}, {-0.0}},
      {{0.0}, {-0.0}, {0.0}},
      {{-0.0}, {0.0}, {0.0}},
      {{big}, {big}, {inf}},
      {{-big}, {-big}, {-inf}},
      {{0.1}, {0.2}, {0x1.3333333333334p-2}},
      {{1.0}, {0x1p-53}, {1.0}},                     // a tie, to even: down
      {{1.0}, {0x1.8p-52}, {0x1.0000000000002p+0}},  // a tie, to even: up
  };
  for (const auto& c : cases) {
    const V r = qor::bodies::add_n(c.a, c.b);
    bool ok = r.size() == c.expected.size();
    for (std::size_t i = 0; ok && i < r.size(); ++i) ok = bits(r[i]) == bits(c.expected[i]);
    CHECK(ok, "add_n case with first result " + (r.empty() ? std::string("-") : hex(r[0])));
  }
  const V nans = qor::bodies::add_n({inf, nan, 1.0, nan}, {-inf, 1.0, nan, nan});
  CHECK(nans.size() == 4 && std::all_of(nans.begin(), nans.end(), [](double x) { return x != x; }),
        "inf - inf and NaN operands give NaN");

  // Long vectors of inexact sums, every length around the vector width.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> dist(-1e6, 1e6);
  for (std::size_t n : {2, 3, 4, 5, 6, 7, 8, 9, 10007, 100003}) {
    V a(n + 3);
    V b(n);
    for (double& x : a) x = dist(rng);
    for (double& x : b) x = dist(rng) * 1e-7;
    const V r = qor::bodies::add_n(a, b);
    bool ok = r.size() == n;
    for (std::size_t i = 0; ok && i < n; ++i) ok = bits(r[i]) == bits(a[i] + b[i]);
    CHECK(ok, "add_n of length " + std::to_string(n));
  }
}

int run_map_group(const char* t_arg) {
  const std::string arg = t_arg;
  const std::size_t expected =
      arg == "default" ? qor::pool::default_thread_count() : std::stoul(arg);
  test_thread_count(expected);
  test_idle_workers_sleep();
  test_order();
  test_zip_and_kinds();
  test_leaves(expected);
  test_failures();
  test_nested();
  test_concurrent_callers();
  test_parallel_for();
  test_outside_threads_at_once();
  test_add_n();
  return 0;
}

// ---------------------------------------------------------------------------
// cgroup

std::size_t affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

int run_cgroup_group() {
  unsetenv(qor::pool::kThreadsVariable);
  const std::size_t cpus = affinity_cpus();
  CHECK(cpus >= 1, "the test's own affinity count");
  char pattern[] = "/tmp/qor_cgroup_XXXXXX";
  const fs::path base = mkdtemp(pattern);

  struct Tree {
    const char* name;
    const char* self_cgroup;  // contents of the fake /proc/self/cgroup; nullptr: no file
    std::vector<std::pair<std::string, std::string>> files;
    std::size_t limit;  // expected quota in CPUs; 0 for none
  };
  const Tree trees[] = {
      {"v2 no quota", "0::/\n", {{"cpu.max", "max 100000\n"}}, 0},
      {"v2 1.5 cpus", "0::/app\n", {{"app/cpu.max", "150000 100000\n"}}, 2},
      {"v2 half cpu", "0::/app\n", {{"app/cpu.max", "50000 100000\n"}}, 1},
      {"v2 2.00001 cpus", "0::/app\n", {{"app/cpu.max", "200001 100000\n"}}, 3},
      {"v2 exact", "0::/app\n", {{"app/cpu.max", "100000 100000\n"}}, 1},
      {"v2 ancestor tighter",
       "0::/a/b\n",
       {{"a/cpu.max", "100000 100000\n"}, {"a/b/cpu.max", "max 100000\n"}},
       1},
      {"v2 child tighter",
       "0::/a/b/\n",
       {{"a/cpu.max", "400000 100000\n"}, {"a/b/cpu.max", "100000 50000\n"}},
       2},
      {"v2 group not mounted", "0::/docker/123\n", {{"cpu.max", "100000 100000\n"}}, 1},
      {"v2 path without a slash", "0::app\n", {{"app/cpu.max", "100000 100000\n"}}, 1},
      {"v2 garbage", "0::/\n", {{"cpu.max", "lots 100000\n"}}, 0},
      {"v2 zero period", "0::/\n", {{"cpu.max", "100000 0\n"}}, 0},
      {"v1 quota",
       "12:memory:/grp\n4:cpu,cpuacct:/grp\n1:name=systemd:/grp\n",
       {{"cpu,cpuacct/grp/cpu.cfs_quota_us", "150000\n"},
        {"cpu,cpuacct/grp/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1 no quota",
       "4:cpu,cpuacct:/grp\n",
       {{"cpu,cpuacct/grp/cpu.cfs_quota_us", "-1\n"},
        {"cpu,cpuacct/grp/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 cpu mount only",
       "3:cpuacct,cpu:/\n",
       {{"cpu/cpu.cfs_quota_us", "50000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1 wins over v2 in a hybrid tree",
       "4:cpu:/\n0::/\n",
       {{"cpu/cpu.cfs_quota_us", "-1\n"},
        {"cpu/cpu.cfs_period_us", "100000\n"},
        {"cpu.max", "100000 100000\n"}},
       0},
      {"v1 cpuacct alone is no cpu controller",
       "2:cpuacct:/\n",
       {{"cpuacct/cpu.cfs_quota_us", "100000\n"}, {"cpuacct/cpu.cfs_period_us", "100000\n"}},
       0},
      {"no cgroup file", nullptr, {{"cpu.max", "100000 100000\n"}}, 0},
  };
  int index = 0;
  for (const Tree& tree : trees) {
    const std::string id = std::to_string(index++);
    const fs::path root = base / ("root" + id);
    fs::create_directories(root);
    for (const auto& [path, text] : tree.files) write_file(root / path, text);
    const fs::path self = base / ("self" + id);
    if (tree.self_cgroup != nullptr) write_file(self, tree.self_cgroup);
    const std::size_t expected = tree.limit == 0 ? cpus : std::min(cpus, tree.limit);
    const std::size_t got = qor::pool::default_thread_count(root.c_str(), self.c_str());
    CHECK(got == expected, std::string(tree.name) + ": got " + std::to_string(got) + ", expected " +
                               std::to_string(expected));
    const std::size_t usable = qor::pool::usable_cpu_count(root.c_str(), self.c_str());
    CHECK(usable == expected, std::string(tree.name) + ": usable CPUs " + std::to_string(usable));
    // A quota is the source only where it is what limits the count.
    const auto decided = qor::pool::decide_thread_count(root.c_str(), self.c_str());
    const auto source = tree.limit != 0 && tree.limit < cpus ? qor::pool::ThreadSource::quota
                                                             : qor::pool::ThreadSource::affinity;
    CHECK(decided.count == expected && decided.source == source,
          std::string(tree.name) + ": decided from " + qor::pool::source_name(decided.source));
  }

  // The variable overrides everything when it holds a positive decimal integer.
  const fs::path quota_root = base / "root0";  // v2, no quota
  const fs::path quota_self = base / "self0";
  struct EnvCase {
    const char* value;
    std::size_t expected;  // 0: the default
  };
  const EnvCase env_cases[] = {{"4", 4},   {"1", 1},
                               {"64", 64}, {"007", 7},
                               {"0", 0},   {"-1", 0},
                               {"abc", 0}, {"4x", 0},
                               {"", 0},    {" 4", 0},
                               {"+4", 0},  {"4 ", 0},
                               {"1.5", 0}, {"99999999999999999999999", 0}};
  for (const EnvCase& c : env_cases) {
    setenv(qor::pool::kThreadsVariable, c.value, 1);
    const std::size_t got = qor::pool::default_thread_count(quota_root.c_str(), quota_self.c_str());
    const std::size_t expected = c.expected == 0 ? cpus : c.expected;
    CHECK(got == expected,
          std::string("QOR_NUM_THREADS=\"") + c.value + "\": got " + std::to_string(got));
    const auto source =
        qor::pool::decide_thread_count(quota_root.c_str(), quota_self.c_str()).source;
    CHECK(
        source == (c.expected == 0 ? qor::pool::ThreadSource::affinity
                                   : qor::pool::ThreadSource::environment),
        std::string("QOR_NUM_THREADS=\"") + c.value + "\": from " + qor::pool::source_name(source));
    // The variable sets the pool's size, not the CPUs the pool's waits can count on.
    const std::size_t usable = qor::pool::usable_cpu_count(quota_root.c_str(), quota_self.c_str());
    CHECK(usable == cpus, std::string("QOR_NUM_THREADS=\"") + c.value + "\": usable CPUs " +
                              std::to_string(usable));
  }
  unsetenv(qor::pool::kThreadsVariable);

  // The affinity set counts, not the machine: restrict it to one CPU.
  cpu_set_t saved;
  CPU_ZERO(&saved);
  sched_getaffinity(0, sizeof saved, &saved);
  int first_cpu = 0;
  while (!CPU_ISSET(first_cpu, &saved)) ++first_cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first_cpu, &one);
  if (sched_setaffinity(0, sizeof one, &one) == 0) {
    const std::size_t got = qor::pool::default_thread_count(quota_root.c_str(), quota_self.c_str());
    CHECK(got == 1, "affinity of one CPU: got " + std::to_string(got));
    CHECK(qor::pool::usable_cpu_count(quota_root.c_str(), quota_self.c_str()) == 1,
          "affinity of one CPU: more usable CPUs");
    sched_setaffinity(0, sizeof saved, &saved);
  }

  fs::remove_all(base);
  return 0;
}

// ---------------------------------------------------------------------------
// fork

// Runs in a child: a fresh pool of T threads that computes maps correctly.
int child_checks(std::size_t t) {
  alarm(60);  // a child stuck on its parent's missing workers dies instead
  CHECK(task_count() == 1, "the child starts with one thread: " + std::to_string(task_count()));
  settle_runtime_threads();
  const std::size_t before = task_count();
  CHECK(qor::pool::threads() == t, "child T");
  CHECK(task_count() == before + t, "child tasks " + std::to_string(task_count()));
  const auto values = iota_values(20000);
  const auto r = qor::parallel_map(values, [](double x) { return x * 0.5; });
  bool ok = r.size() == values.size();
  for (std::size_t i = 0; ok && i < r.size(); ++i) ok = r[i] == static_cast<double>(i) * 0.5;
  CHECK(ok, "child map");
  CHECK(failure_of([&] {
          qor::parallel_map(values, [](double x) {
            if (x == 42.0) qor::fail("child failure");
            return x;
          });
        }) == "child failure",
        "child failure");
  return qor::test::failed == 0 ? 0 : 1;
}

bool wait_child(pid_t pid, const char* what) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) {
    std::fprintf(stderr, "%s: status %d (signal %d)\n", what, status,
                 WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  return ok;
}

int run_fork_group() {
  const std::size_t t = qor::pool::threads();
  (void)qor::parallel_map(iota_values(1000), [](double x) { return x; });
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    int status = child_checks(t);
    // The child's own pool survives a fork of its own, too.
    std::fflush(nullptr);
    const pid_t grandchild = fork();
    if (grandchild == 0) _exit(child_checks(t));
    if (!wait_child(grandchild, "grandchild")) status = 1;
    _exit(status);
  }
  CHECK(child > 0, "fork");
  CHECK(wait_child(child, "child"), "the forked child ran its maps");
  // The parent's pool is untouched.
  const auto r = qor::parallel_map(iota_values(5000), [](double x) { return x + 1.0; });
  CHECK(r.size() == 5000 && r[4999] == 5000.0, "parent map after fork");
  CHECK(qor::pool::threads() == t, "parent T after fork");
  return 0;
}

// ---------------------------------------------------------------------------
// create-fail K, start-fail K

// Thread k of the pool cannot start (start_fails false), or starts but cannot
// allocate anything (true): either way creation fails, once, with a cause.
int run_create_fail_group(int k, bool start_fails) {
  const auto calls =
      reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "qor_shim_pthread_create_calls"));
  const auto fail_call = reinterpret_cast<void (*)(int)>(
      dlsym(RTLD_DEFAULT, start_fails ? "qor_shim_fail_thread_malloc" : "qor_shim_fail_call"));
  const auto interposed =
      reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "qor_shim_malloc_interposed"));
  CHECK(calls != nullptr && fail_call != nullptr && interposed != nullptr,
        "the pthread_create shim is preloaded");
  if (calls == nullptr || fail_call == nullptr || interposed == nullptr) return 1;
  CHECK(!start_fails || interposed() != 0, "the shim's malloc is the process's");
  settle_runtime_threads();
  const std::size_t t = qor::pool::default_thread_count();
  const std::size_t tasks_before = task_count();
  const int calls_before = calls();
  fail_call(k);
  const std::string expected =
      "The global thread pool has not been initialized.: " +
      (start_fails ? "worker thread " + std::to_string(k) + " of " + std::to_string(t) +
                         " could not allocate its thread-local storage"
                   : "could not start worker thread " + std::to_string(k) + " of " +
                         std::to_string(t) + ": Resource temporarily unavailable");
  const std::string first = failure_of([] { (void)qor::pool::threads(); });
  CHECK(first == expected, "got \"" + first + "\"");
  const int starts = start_fails ? static_cast<int>(t) : k;
  CHECK(calls() - calls_before == starts,
        "thread starts: " + std::to_string(calls() - calls_before));
  // A worker that started without memory ends on its own, at a moment the
  // count cannot pin down.
  if (!start_fails) {
    CHECK(task_count() == tasks_before + static_cast<std::size_t>(k - 1),
          "the workers started before the failure stay: " + std::to_string(task_count()));
  }

  // Every later batch call fails the same way, and nothing is retried.
  bool called = false;
  LeafLog log;
  const std::string again[] = {
      failure_of([] { (void)qor::pool::threads(); }),
      failure_of([&] {
        qor::parallel_map(qor::FloatVec{}, [&](double x) {
          called = true;
          return x;
        });
      }),
      failure_of([&] {
        qor::parallel_map(qor::FloatVec{1.0}, [&](double x) {
          called = true;
          return x;
        });
      }),
      failure_of([] { qor::bodies::add_n({1.0, 2.0}, {3.0, 4.0}); }),
      failure_of([&] { qor::pool::run(10, &LeafLog::record, &log); }),
  };
  for (const std::string& message : again)
    CHECK(message == expected, "later call: \"" + message + "\"");
  CHECK(!called && log.leaves.empty(), "no element runs without a pool");
  // A caller that can do without the pool asks without a second report.
  qor::last_failure_file.clear();
  bool available = true;
  const std::string asked = failure_of([&] { available = qor::pool::available(); });
  CHECK(!available && asked.empty() && qor::last_failure_file.empty(),
        "available() after the failure: " + std::string(available ? "true" : "false") +
            ", reported \"" + asked + "\" at \"" + qor::last_failure_file + "\"");
  CHECK(calls() - calls_before == starts, "no retry: " + std::to_string(calls() - calls_before));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string group = argc > 1 ? argv[1] : "";
  if (group == "map" && argc > 2) {
    run_map_group(argv[2]);
  } else if (group == "cgroup") {
    run_cgroup_group();
  } else if (group == "fork") {
    run_fork_group();
  } else if ((group == "create-fail" || group == "start-fail") && argc > 2) {
    run_create_fail_group(std::atoi(argv[2]), group == "start-fail");
  } else {
    std::fprintf(stderr, "usage: %s map T|default | cgroup | fork | create-fail K | start-fail K\n",
                 argv[0]);
    return 2;
  }
  return qor::test::summary(group.c_str());
}
