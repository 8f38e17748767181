// How many threads the worker pool starts.
#pragma once

#include <cstddef>

namespace qor::pool {

// The environment variable that fixes the thread count (a positive decimal integer; anything else
// means the default).
inline constexpr const char* kThreadsVariable = "QOR_NUM_THREADS";

// The CPUs this process can keep busy at once: its affinity set, capped by the
// cgroup quota; at least 1. The cgroup paths are parameters for tests.
std::size_t usable_cpu_count(const char* cgroup_root = "/sys/fs/cgroup",
                             const char* self_cgroup = "/proc/self/cgroup");

// Where a thread count came from: the environment variable, the affinity set, or a cgroup quota
// smaller than the affinity set.
enum class ThreadSource { environment, affinity, quota };

// The word a report uses for a source.
const char* source_name(ThreadSource source) noexcept;

struct ThreadCount {
  std::size_t count;
  ThreadSource source;
};

// Default T from the environment variable, affinity and cgroup quota, with where it came from;
// the cgroup paths are parameters for tests.
ThreadCount decide_thread_count(const char* cgroup_root = "/sys/fs/cgroup",
                                const char* self_cgroup = "/proc/self/cgroup");

// decide_thread_count's count.
std::size_t default_thread_count(const char* cgroup_root = "/sys/fs/cgroup",
                                 const char* self_cgroup = "/proc/self/cgroup");

}  // namespace qor::pool
