// The default thread count: the environment variable, else the CPUs the process may run on,
// capped by the CPU quota of its cgroup and every cgroup above it.

#include "runtime/thread_count.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qor::pool {
namespace {

// sched_getaffinity refuses a set smaller than the kernel's CPU mask; start at
// the glibc default set size and double up to a bound far beyond any machine.
constexpr int kFirstAffinityCpus = CPU_SETSIZE;
constexpr int kMaxAffinityCpus = 1 << 22;
static_assert(kFirstAffinityCpus == 1024);

// QOR_NUM_THREADS as a positive decimal integer, or nothing.
std::optional<std::size_t> env_thread_count() {
  const char* text = std::getenv(kThreadsVariable);
  if (text == nullptr) return std::nullopt;
  const std::string_view s(text);
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars accepts no sign and no blanks; it must also consume everything.
  if (s.empty() || error != std::errc{} || end != s.data() + s.size() || value == 0) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::size_t> affinity_cpu_count() {
  for (int cpus = kFirstAffinityCpus; cpus <= kMaxAffinityCpus; cpus *= 2) {
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus),
                                                         [](cpu_set_t* p) { CPU_FREE(p); });
    if (!set) return std::nullopt;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    if (sched_getaffinity(0, bytes, set.get()) == 0) {
      const int count = CPU_COUNT_S(bytes, set.get());
      if (count <= 0) return std::nullopt;
      return static_cast<std::size_t>(count);
    }
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::optional<std::int64_t> parse_int(std::string_view word) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc{} || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// CPUs that a quota of `quota` per `period` allows, rounded up, at least 1;
// nothing when the pair is no limit (v1 writes -1 for none).
std::optional<std::size_t> quota_cpus(std::optional<std::int64_t> quota,
                                      std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  const std::int64_t whole = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<std::size_t>(std::max<std::int64_t>(whole, 1));
}

// The quota of one cgroup directory, v2 layout: cpu.max holds "max PERIOD" or
// "QUOTA PERIOD".
std::optional<std::size_t> v2_limit(const std::string& dir) {
  const auto text = read_small_file(dir + "/cpu.max");
  if (!text) return std::nullopt;
  const auto words = split_words(*text);
  if (words.size() != 2 || words[0] == "max") return std::nullopt;
  return quota_cpus(parse_int(words[0]), parse_int(words[1]));
}

// The quota of one cgroup directory, v1 layout.
std::optional<std::size_t> v1_limit(const std::string& dir) {
  const auto quota = read_small_file(dir + "/cpu.cfs_quota_us");
  const auto period = read_small_file(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  const auto quota_words = split_words(*quota);
  const auto period_words = split_words(*period);
  if (quota_words.size() != 1 || period_words.size() != 1) return std::nullopt;
  return quota_cpus(parse_int(quota_words[0]), parse_int(period_words[0]));
}

// The tightest limit on the process's cgroup and its ancestors: the
// scheduler throttles a group by every quota above it as well. Walking up
// also finds the group when the mount's root is the process's own group (a
// container without a cgroup namespace shows a path the mount does not have).
template <class Limit>
std::optional<std::size_t> tightest_limit(const std::string& mount, std::string_view path,
                                          Limit limit_of) {
  std::optional<std::size_t> tightest;
  while (true) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const bool at_root = path.empty() || path == "/";
    const auto limit =
        limit_of(at_root ? mount : mount + (path.front() == '/' ? "" : "/") + std::string(path));
    if (limit && (!tightest || *limit < *tightest)) tightest = limit;
    if (at_root) return tightest;
    const std::size_t slash = path.rfind('/');
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  }
}

std::optional<std::size_t> cgroup_cpu_limit(const std::string& root, const char* self_cgroup) {
  const auto text = read_small_file(self_cgroup);
  if (!text) return std::nullopt;
  std::optional<std::string> v1_controllers;
  std::string v1_path;
  std::optional<std::string> v2_path;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // hierarchy-id:controller-list:path (the path itself may hold colons)
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view id(line.data(), first);
    const std::string_view controllers(line.data() + first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      v2_path = path;
      continue;
    }
    for (std::string_view rest = controllers; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      if (rest.substr(0, comma) == "cpu") {
        v1_controllers = std::string(controllers);
        v1_path = path;
      }
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  if (v1_controllers) {
    // The cpu controller is mounted under its controller list ("cpu,cpuacct"),
    // usually with a "cpu" link beside it.
    for (const std::string& name : {*v1_controllers, std::string("cpu")}) {
      const std::string mount = root + "/" + name;
      // (stat, not std::filesystem: the release toolchain's filesystem library drags in a runtime
      // whose exp and log would replace the C library's.)
      struct stat info{};
      if (::stat(mount.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return tightest_limit(mount, v1_path, v1_limit);
      }
    }
    return std::nullopt;
  }
  if (v2_path) return tightest_limit(root, *v2_path, v2_limit);
  return std::nullopt;
}

}  // namespace

namespace {

// The usable CPUs, and whether the quota is what limits them.
ThreadCount usable_cpus(const char* cgroup_root, const char* self_cgroup) {
  const auto cpus = affinity_cpu_count();
  if (!cpus) return {1, ThreadSource::affinity};
  const auto limit = cgroup_cpu_limit(cgroup_root, self_cgroup);
  if (limit && *limit < *cpus) return {*limit, ThreadSource::quota};
  return {*cpus, ThreadSource::affinity};
}

}  // namespace

const char* source_name(ThreadSource source) noexcept {
  switch (source) {
    case ThreadSource::environment:
      return "environment";
    case ThreadSource::affinity:
      return "affinity";
    case ThreadSource::quota:
      return "quota";
  }
  return "affinity";
}

std::size_t usable_cpu_count(const char* cgroup_root, const char* self_cgroup) {
  return usable_cpus(cgroup_root, self_cgroup).count;
}

ThreadCount decide_thread_count(const char* cgroup_root, const char* self_cgroup) {
  if (const auto n = env_thread_count()) return {*n, ThreadSource::environment};
  return usable_cpus(cgroup_root, self_cgroup);
}

std::size_t default_thread_count(const char* cgroup_root, const char* self_cgroup) {
  return decide_thread_count(cgroup_root, self_cgroup).count;
}

}  // namespace qor::pool
