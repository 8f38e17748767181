/*
 * Copies machine code into its own anonymous mapping and gives it to a move-only owner, whose
 * destructor unmaps it. Each failure in make() returns an empty owner. The live count changes only
 * when pages are mapped or unmapped, so moves leave it alone.
 */
#include "runtime/code_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>

namespace qor::runtime {
namespace {

std::atomic<bool> refused{false};
std::atomic<std::size_t> live{0};

}  // namespace

CodePages::CodePages(CodePages&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), length_(std::exchange(other.length_, 0)) {}

CodePages& CodePages::operator=(CodePages&& other) noexcept {
  // Without this test a self-move would hand the pages to the local below and leave this object
  // empty.
  if (this != &other) {
    // Takes the old pages, unmapping them when the block ends.
    CodePages gone(std::move(*this));
    base_ = std::exchange(other.base_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

CodePages::~CodePages() {
  if (base_ == nullptr) return;
  munmap(base_, length_);
  live.fetch_sub(1, std::memory_order_relaxed);
}

CodePages CodePages::make(std::span<const std::uint8_t> code) noexcept {
  CodePages pages;
  if (code.empty() || refused.load(std::memory_order_relaxed)) return pages;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return pages;
  const auto size = static_cast<std::size_t>(page);
  // Rounds up to whole pages: with 4096-byte pages, 4097 bytes of code take 8192.
  const std::size_t length = (code.size() + size - 1) / size * size;
  // Writable first, executable after: the pages are never both.
  void* const base =
      mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return pages;
  std::memcpy(base, code.data(), code.size());
  if (mprotect(base, length, PROT_READ | PROT_EXEC) != 0) {
    // The owner is still empty, so its destructor would not unmap this.
    munmap(base, length);
    return pages;
  }
  pages.base_ = base;
  pages.length_ = length;
  live.fetch_add(1, std::memory_order_relaxed);
  return pages;
}

void CodePages::refuse_for_testing(bool refuse) noexcept {
  refused.store(refuse, std::memory_order_relaxed);
}

std::size_t CodePages::live_for_testing() noexcept { return live.load(std::memory_order_relaxed); }

}  // namespace qor::runtime
