// Pages of machine code made at run time: mapped writable, filled, then made executable, never
// both at once, and unmapped with their owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qor::runtime {

class CodePages {
 public:
  CodePages() noexcept = default;
  CodePages(CodePages&& other) noexcept;
  CodePages& operator=(CodePages&& other) noexcept;
  CodePages(const CodePages&) = delete;
  CodePages& operator=(const CodePages&) = delete;
  ~CodePages();

  // Pages holding `code`, readable and executable; empty (no entry) where the system refuses
  // to map them or to make them executable, which the caller meets with code of its own.
  static CodePages make(std::span<const std::uint8_t> code) noexcept;

  // The first byte of the code, or null when empty.
  const void* entry() const noexcept { return base_; }
  explicit operator bool() const noexcept { return base_ != nullptr; }

  // For the tests of that fallback: while set, make() refuses as such a system would.
  static void refuse_for_testing(bool refuse) noexcept;
  // How many CodePages hold pages now, for the tests that count the code a plan maps.
  static std::size_t live_for_testing() noexcept;

 private:
  void* base_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace qor::runtime
