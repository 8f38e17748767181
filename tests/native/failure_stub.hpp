// The failure entry points for native test drivers. The module's own
// definitions write reports for the Python boundary; these throw
// qor::Failure with the same messages and remember where the check was.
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
void fail_bounds(std::size_t len, std::size_t index, std::source_location where) {
  fail("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
           std::to_string(index),
       where);
}
void fail_capacity(std::source_location where) { fail("capacity overflow", where); }
void abort_with(const char* notice) noexcept {
  std::fprintf(stderr, "%s\n", notice);
  std::abort();
}

}  // namespace qor
