#include "runtime/stderr.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/elf.hpp"

namespace qor::standard_error {

void write_all(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;  // standard error is gone: nothing else can be done
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

// The frames, one a line as backtrace_symbols writes them, with the names of
// this library's functions added.
std::string describe_frames(void* const* frames, int n) {
  Dl_info self{};
  if (::dladdr(reinterpret_cast<const void*>(&write_all), &self) == 0 || !self.dli_fname) {
    return {};
  }
  const std::vector<char> file = elf::read_file(self.dli_fname);
  std::string text;
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    if (::dladdr(frames[i], &info) != 0 && info.dli_fbase == self.dli_fbase) {
      // The offset into the file (for addr2line), the address, the function.
      const std::uint64_t offset = address - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
      char where[64];
      std::snprintf(where, sizeof where, "(+0x%llx) [0x%llx] ",
                    static_cast<unsigned long long>(offset),
                    static_cast<unsigned long long>(address));
      text += self.dli_fname;
      text += where;
      text += elf::function_at(file, offset);
      text += '\n';
    } else {
      // Another object's frame: the C library's own description.
      char** lines = ::backtrace_symbols(frames + i, 1);
      if (!lines) return {};
      text += lines[0];
      text += '\n';
      std::free(lines);
    }
  }
  return text;
}

}  // namespace

void write_backtrace() noexcept {
  constexpr int max_frames = 64;
  void* frames[max_frames];
  const int n = ::backtrace(frames, max_frames);
  write_all("stack backtrace:\n");
  std::string text;
  try {
    text = describe_frames(frames, n);
  } catch (...) {
    text.clear();  // no memory for names: the plain frames below
  }
  if (text.empty()) {
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  } else {
    write_all(text);
  }
}

}  // namespace qor::standard_error
