// What the runtime knows of ELF files and the loader: the names of this
// library's functions from its symbol table (for backtraces), and the
// thread-local storage the C library allocates for it on a thread's first use
// (for the pool's worker start-up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qor::elf {

// The whole file at path, or nothing.
std::vector<char> read_file(const char* path);

// "name+0xN" of the function of the ELF image `file` that return address
// `offset` (from the start of its image) lies in, or "".
std::string function_at(const std::vector<char>& file, std::uint64_t offset);

// The bytes the C library allocates for this library's thread-locals on a
// thread's first use of them: the size of the library's TLS segment and its
// alignment, or 0 if there is none (then nothing is allocated lazily).
std::size_t thread_data_bytes() noexcept;

// Whether the allocator has `bytes` for the calling thread now. The C library
// ends the process when the lazy allocation of a thread's thread-local storage
// fails; a thread that checks first (the block it frees is the one that
// allocation then reuses) can fail instead.
bool room_for_thread_data(std::size_t bytes) noexcept;

}  // namespace qor::elf
