#include "runtime/failure.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/stderr.hpp"

namespace qor {
namespace {

using standard_error::write_all;
using standard_error::write_backtrace;

// Serialises reports, so lines from two threads never interleave.
std::mutex report_lock;
// Set until the first report of the process, which alone carries the note.
std::atomic<bool> note_pending{true};

constexpr const char* backtrace_variable = "QOR_BACKTRACE";

bool backtrace_enabled() {
  const char* v = std::getenv(backtrace_variable);
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

void report(std::string_view message, const std::source_location& where) noexcept {
  try {
    // Every thread of this module is unnamed: the pool never names its
    // workers, and the interpreter's threads carry no name of ours.
    std::string text = "\ninternal failure in thread '<unnamed>' (";
    // (The system call, not gettid(): the C library has had that wrapper only since 2.30.)
    text += std::to_string(::syscall(SYS_gettid));
    text += ") at ";
    text += where.file_name();
    text += ':';
    text += std::to_string(where.line());
    text += ':';
    text += std::to_string(where.column());
    text += ":\n";
    text += message;
    text += '\n';
    const bool with_backtrace = backtrace_enabled();
    if (note_pending.exchange(false) && !with_backtrace) {
      text +=
          "note: set QOR_BACKTRACE=1 in the environment to add a stack backtrace to these "
          "reports\n";
    }
    std::lock_guard lock(report_lock);
    write_all(text);
    if (with_backtrace) write_backtrace();
  } catch (...) {
    write_all("\ninternal failure (its report could not be formatted)\n");
  }
}

}  // namespace

void fail(std::string message, std::source_location where) {
  report(message, where);
  throw Failure{std::move(message)};
}

void resume_failure(std::string message) { throw Failure{std::move(message)}; }

void report_and_abort(const char* message, std::source_location where) noexcept {
  report(message, where);
  std::abort();
}

void abort_with(const char* notice) noexcept {
  {
    std::lock_guard lock(report_lock);
    write_all("\n");
    write_all(notice);
    write_all("\n");
  }
  std::abort();
}

}  // namespace qor
