#include "runtime/stderr.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace qor::standard_error {

void write_all(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;  // standard error is gone: nothing else can be done
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_backtrace() noexcept {
  constexpr int max_frames = 64;
  void* frames[max_frames];
  const int n = ::backtrace(frames, max_frames);
  write_all("stack backtrace:\n");
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

}  // namespace qor::standard_error
