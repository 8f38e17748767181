// Internal failures: a failed check inside the module's own code.
//
// `fail` writes the failure report to standard error at the failed check and
// throws a `Failure`; the call guard of the entry point turns it into a
// FaultException. A failure on a worker travels as this value (a message,
// never a Python object) to the thread that waits for it.
#pragma once

#include <cstddef>
#include <source_location>
#include <string>

namespace qor {

struct Failure {
  std::string message;
};

// Reports the failure (once, here, on this thread) and throws it.
[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

// Throws an already reported failure again, without a new report: used when a
// failure is resumed from a FaultException that Python code raised.
[[noreturn]] void resume_failure(std::string message);

// The bounds failure of a checked read.
[[noreturn]] inline void fail_bounds(std::size_t len, std::size_t index,
                                     std::source_location where) {
  fail("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
           std::to_string(index),
       where);
}

// The capacity-overflow failure: a result larger than the largest allocation.
[[noreturn]] inline void fail_capacity(
    std::source_location where = std::source_location::current()) {
  fail("capacity overflow", where);
}

// The largest allocation size: the largest signed 64-bit value rounded down to
// the alignment of a double, 2^63 - 8 bytes.
inline constexpr std::size_t max_alloc_bytes = (std::size_t{1} << 63) - alignof(double);
static_assert(max_alloc_bytes == 0x7FFF'FFFF'FFFF'FFF8);

// Aborts the process with a one-line notice: for the few paths where a failure
// cannot be reported to Python (the call guard's own conversion, the pool's
// bookkeeping).
[[noreturn]] void abort_with(const char* notice) noexcept;

// Writes a failure report and aborts: for a failure that cannot be carried
// any further (one inside the call guard's own conversion).
[[noreturn]] void report_and_abort(
    const char* message, std::source_location where = std::source_location::current()) noexcept;

}  // namespace qor
