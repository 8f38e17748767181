#include "runtime/elf.hpp"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qor::elf {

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

namespace {

// A T at offset `at` of the file, if it lies wholly inside.
template <class T>
bool read_at(const std::vector<char>& file, std::uint64_t at, T& out) {
  if (at > file.size() || file.size() - at < sizeof(T)) return false;
  std::memcpy(&out, file.data() + at, sizeof(T));
  return true;
}

}  // namespace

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

std::size_t thread_data_bytes() noexcept {
  struct Search {
    std::uintptr_t code;
    std::size_t bytes = 0;
  } search{reinterpret_cast<std::uintptr_t>(&thread_data_bytes)};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        Search& s = *static_cast<Search*>(data);
        bool ours = false;
        std::size_t tls = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr) & ph = info->dlpi_phdr[i];
          const std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD && s.code >= lo && s.code - lo < ph.p_memsz) ours = true;
          if (ph.p_type == PT_TLS) tls = ph.p_memsz + ph.p_align;
        }
        if (!ours) return 0;
        s.bytes = tls;
        return 1;
      },
      &search);
  return search.bytes;
}

bool room_for_thread_data(std::size_t bytes) noexcept {
  if (bytes == 0) return true;
  void* room = std::malloc(bytes);
  // The empty assembly statement may change the pointer: a compiler may
  // otherwise drop a malloc whose block is only freed, and the check with it.
  asm volatile("" : "+r"(room));
  if (room == nullptr) return false;
  std::free(room);
  return true;
}

}  // namespace qor::elf
