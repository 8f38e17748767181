#include "runtime/stderr.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qor::standard_error {

void write_all(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;  // standard error is gone: nothing else can be done
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

// The whole file at path, or nothing.
std::vector<char> read_file(const char* path) {
  std::vector<char> bytes;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat info{};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
  }
  ::close(fd);
  return bytes;
}

// A T at offset `at` of the file, if it lies wholly inside.
template <class T>
bool read_at(const std::vector<char>& file, std::uint64_t at, T& out) {
  if (at > file.size() || file.size() - at < sizeof(T)) return false;
  std::memcpy(&out, file.data() + at, sizeof(T));
  return true;
}

// The library's functions are hidden, so the dynamic linker (and with it
// backtrace_symbols_fd) knows none of their names; the library's file keeps
// its symbol table, which names them. "name+0xN" for return address `offset`
// of the file's image, or "". (The call is the byte before: a call that never
// returns may be a function's last instruction.)
std::string function_at(const std::vector<char>& file, std::uint64_t offset) {
  if (offset == 0) return {};
  const std::uint64_t call = offset - 1;
  Elf64_Ehdr header;
  if (!read_at(file, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr)) {
    return {};
  }
  for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr table;
    Elf64_Shdr names;
    if (!read_at(file, header.e_shoff + i * sizeof(Elf64_Shdr), table)) return {};
    if (table.sh_type != SHT_SYMTAB || table.sh_entsize != sizeof(Elf64_Sym)) continue;
    if (!read_at(file, header.e_shoff + std::uint64_t{table.sh_link} * sizeof(Elf64_Shdr), names)) {
      return {};
    }
    for (std::uint64_t at = 0; at + sizeof(Elf64_Sym) <= table.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      if (!read_at(file, table.sh_offset + at, symbol)) return {};
      if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF ||
          call < symbol.st_value || call - symbol.st_value >= symbol.st_size ||
          symbol.st_name >= names.sh_size || names.sh_offset + symbol.st_name >= file.size()) {
        continue;
      }
      const char* name = file.data() + names.sh_offset + symbol.st_name;
      const std::size_t room = file.size() - (names.sh_offset + symbol.st_name);
      std::string mangled(name, ::strnlen(name, room));
      int status = -1;
      const std::unique_ptr<char, decltype(&std::free)> plain(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
      char where[32];
      std::snprintf(where, sizeof where, "+0x%llx",
                    static_cast<unsigned long long>(offset - symbol.st_value));
      return (status == 0 && plain ? std::string(plain.get()) : mangled) + where;
    }
  }
  return {};
}

// The frames, one a line as backtrace_symbols writes them, with the names of
// this library's functions added.
std::string describe_frames(void* const* frames, int n) {
  Dl_info self{};
  if (::dladdr(reinterpret_cast<const void*>(&write_all), &self) == 0 || !self.dli_fname) {
    return {};
  }
  const std::vector<char> file = read_file(self.dli_fname);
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
      text += function_at(file, offset);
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
