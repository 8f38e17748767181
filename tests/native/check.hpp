// The checks every native driver counts, and how doubles are shown in their messages.
//
// A driver calls check() for each expectation and ends with summary(), whose line the Python
// tests read ("N passed, M failed"); its exit status is 0 only when nothing failed.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qor::test {

inline int passed = 0;
inline int failed = 0;

// Messages of the first failures only: a broken kernel fails thousands of random cases alike.
inline constexpr int kShownFailures = 50;

inline void check(bool ok, const std::string& what) {
  if (ok) {
    ++passed;
  } else if (++failed <= kShownFailures) {
    std::printf("FAILED: %s\n", what.c_str());
    std::fflush(stdout);
  }
}

inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The value, round-trip exact, and its bits.
inline std::string show(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g [%016llx]", v, static_cast<unsigned long long>(bits(v)));
  return text;
}

// The value in hexadecimal floating point.
inline std::string hex(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%a", v);
  return text;
}

// Prints the summary line, prefixed by `label` when given, and returns the exit status.
inline int summary(const char* label = nullptr) {
  if (label != nullptr) std::printf("%s: ", label);
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace qor::test
