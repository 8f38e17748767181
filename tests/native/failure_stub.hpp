// The failure entry points for native test drivers. The module's own
// definitions write reports for the Python boundary; these throw
// qor::Failure and remember where the check was. The failures with fixed
// messages (bounds, capacity) are stated once, in runtime/failure.hpp, in
// terms of fail.
// Include in exactly one translation unit of a driver.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <utility>

#include "runtime/failure.hpp"

namespace qor {

// Where this thread's last failed check was; failures on the pool's workers set their own.
inline thread_local std::string last_failure_file;

void fail(std::string message, std::source_location where) {
  last_failure_file = where.file_name();
  throw Failure{std::move(message)};
}
void resume_failure(std::string message) { throw Failure{std::move(message)}; }
void abort_with(const char* notice) noexcept {
  std::fprintf(stderr, "%s\n", notice);
  std::abort();
}

}  // namespace qor
