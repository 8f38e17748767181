#include "kernels/clifford/compiled.hpp"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kernels/clifford/blade.hpp"
#include "runtime/code_pages.hpp"

namespace qor::clifford::compact {
namespace {

std::atomic<bool> planted{false};

// The general registers, by their encoding.
enum Gpr : std::uint8_t { rax = 0, rcx = 1, rdx = 2, rsp = 4, rsi = 6, rdi = 7, r8 = 8, r9, r10 };

// The few instructions the code needs, encoded by hand: SSE2 scalar double arithmetic on
// registers and on [base + disp] (base rdi, rsi or rdx, which need no SIB byte), 64-bit adds, and
// the loop's compare and branches.
class Emitter {
 public:
  std::vector<std::uint8_t> code;

  void byte(std::uint8_t b) { code.push_back(b); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  // prefix [REX] 0F op, xmm with [base + disp].
  void xmm_mem(std::uint8_t prefix, std::uint8_t op, unsigned xmm, Gpr base, std::uint32_t disp) {
    byte(prefix);
    if (xmm >= 8) byte(0x44);  // REX.R
    byte(0x0F);
    byte(op);
    const auto reg = static_cast<std::uint8_t>((xmm & 7) << 3);
    if (disp < 128) {
      byte(static_cast<std::uint8_t>(0x40 | reg | base));  // mod 01: disp8
      byte(static_cast<std::uint8_t>(disp));
    } else {
      byte(static_cast<std::uint8_t>(0x80 | reg | base));  // mod 10: disp32
      u32(disp);
    }
  }
  // prefix [REX] 0F op, dst with src.
  void xmm_xmm(std::uint8_t prefix, std::uint8_t op, unsigned dst, unsigned src) {
    byte(prefix);
    const auto rex = static_cast<std::uint8_t>(0x40 | (dst >= 8 ? 4 : 0) | (src >= 8 ? 1 : 0));
    if (rex != 0x40) byte(rex);
    byte(0x0F);
    byte(op);
    byte(static_cast<std::uint8_t>(0xC0 | (dst & 7) << 3 | (src & 7)));
  }

  void movsd_load(unsigned x, Gpr base, std::uint32_t disp) { xmm_mem(0xF2, 0x10, x, base, disp); }
  void movsd_store(Gpr base, std::uint32_t disp, unsigned x) { xmm_mem(0xF2, 0x11, x, base, disp); }
  void mulsd_mem(unsigned x, Gpr base, std::uint32_t disp) { xmm_mem(0xF2, 0x59, x, base, disp); }
  void addsd(unsigned d, unsigned s) { xmm_xmm(0xF2, 0x58, d, s); }
  void subsd(unsigned d, unsigned s) { xmm_xmm(0xF2, 0x5C, d, s); }
  void xorpd(unsigned d, unsigned s) { xmm_xmm(0x66, 0x57, d, s); }
  void ucomisd(unsigned d, unsigned s) { xmm_xmm(0x66, 0x2E, d, s); }

  // add dst, src (64-bit registers).
  void add(Gpr dst, Gpr src) {
    byte(static_cast<std::uint8_t>(0x48 | (src >= 8 ? 4 : 0) | (dst >= 8 ? 1 : 0)));
    byte(0x01);
    byte(static_cast<std::uint8_t>(0xC0 | (src & 7) << 3 | (dst & 7)));
  }
  // A jump with a 32-bit displacement, patched by `land`; returns where the displacement is.
  std::size_t jump(std::uint8_t condition) {
    byte(0x0F);
    byte(condition);
    u32(0);
    return code.size() - 4;
  }
  // Points the jump whose displacement is at `at` to `target`.
  void land(std::size_t at, std::size_t target) {
    const auto rel = static_cast<std::uint32_t>(static_cast<std::int64_t>(target) -
                                                static_cast<std::int64_t>(at + 4));
    for (int i = 0; i < 4; ++i) code[at + i] = static_cast<std::uint8_t>(rel >> (8 * i));
  }
};

constexpr std::uint8_t kJz = 0x84, kJb = 0x82, kJp = 0x8A;

// Accumulators xmm0..xmm5, one output coefficient each in turn; each term's product in one of
// xmm6..xmm13 in turn, so that neighbouring terms do not share one; the finiteness check's two
// sums in xmm14 and xmm15.
constexpr unsigned kAccumulators = 6, kFirstTemporary = 6, kTemporaries = 8;
constexpr unsigned kCheck0 = 14, kCheck1 = 15;

bool unit(double factor) noexcept {
  const Bits magnitude = std::bit_cast<Bits>(factor) & ~detail::kSignBit;
  return magnitude == std::bit_cast<Bits>(1.0);
}
bool zero(double factor) noexcept { return (std::bit_cast<Bits>(factor) << 1) == 0; }

}  // namespace

bool CompiledTerms::compilable(std::span<const Term> terms) noexcept {
  for (const Term& term : terms)
    if (!unit(term.factor) && !zero(term.factor)) return false;
  return true;
}

std::vector<std::uint8_t> CompiledTerms::emit(std::span<const Term> terms,
                                              std::span<const std::uint32_t> starts,
                                              std::size_t a_size, std::size_t b_size) {
  Emitter e;
  // The seventh argument, out_step, from the stack: mov r10, [rsp + 8].
  for (const std::uint8_t b : {0x4C, 0x8B, 0x54, 0x24, 0x08}) e.byte(b);
  e.byte(0x31);  // xor eax, eax: the row
  e.byte(0xC0);
  for (const std::uint8_t b : {0x48, 0x85, 0xC9}) e.byte(b);  // test rcx, rcx
  const std::size_t empty = e.jump(kJz);
  const std::size_t top = e.code.size();
  e.xorpd(kCheck0, kCheck0);
  e.xorpd(kCheck1, kCheck1);
  // Operands that only terms of factor ±0.0 read: each adds x − x (+0.0, or NaN where x is not
  // finite) to the check, as a kept term reading it would make its output non-finite.
  std::vector<bool> a_read(a_size), b_read(b_size), a_zero(a_size), b_zero(b_size);
  for (const Term& term : terms) {
    (zero(term.factor) ? a_zero : a_read)[term.a] = true;
    (zero(term.factor) ? b_zero : b_read)[term.b] = true;
  }
  unsigned temporary = 0;
  const auto next_temporary = [&] {
    const unsigned t = kFirstTemporary + temporary;
    temporary = (temporary + 1) % kTemporaries;
    return t;
  };
  const auto sentinel = [&](Gpr base, std::size_t index) {
    const unsigned t = next_temporary();
    e.movsd_load(t, base, static_cast<std::uint32_t>(8 * index));
    e.subsd(t, t);
    e.addsd(kCheck0, t);
  };
  for (std::size_t i = 0; i < a_size; ++i)
    if (a_zero[i] && !a_read[i]) sentinel(rdi, i);
  for (std::size_t i = 0; i < b_size; ++i)
    if (b_zero[i] && !b_read[i]) sentinel(rsi, i);
  bool fault = planted.load(std::memory_order_relaxed);
  const std::size_t outs = starts.size() - 1;
  for (std::size_t o = 0; o < outs; ++o) {
    const unsigned acc = static_cast<unsigned>(o % kAccumulators);
    e.xorpd(acc, acc);  // +0.0, as every coefficient starts
    for (std::uint32_t i = starts[o]; i < starts[o + 1]; ++i) {
      const Term& term = terms[i];
      if (zero(term.factor)) continue;
      const unsigned t = next_temporary();
      e.movsd_load(t, rdi, 8 * term.a);
      e.mulsd_mem(t, rsi, 8 * term.b);
      const bool negative = std::bit_cast<Bits>(term.factor) >> 63 != 0;
      if (negative != std::exchange(fault, false)) {
        e.subsd(acc, t);
      } else {
        e.addsd(acc, t);
      }
    }
    e.movsd_store(rdx, static_cast<std::uint32_t>(8 * o), acc);
    e.addsd(o % 2 == 0 ? kCheck0 : kCheck1, acc);
  }
  // Every output finite exactly when the check sums are (or, rarely, a finite sum overflows, and
  // the row is redone for nothing): c − c is NaN, unordered, for an infinite or NaN c.
  e.addsd(kCheck1, kCheck0);
  e.subsd(kCheck1, kCheck1);
  e.ucomisd(kCheck1, kCheck1);
  const std::size_t stop = e.jump(kJp);
  e.add(rdi, r8);
  e.add(rsi, r9);
  e.add(rdx, r10);
  for (const std::uint8_t b : {0x48, 0xFF, 0xC0}) e.byte(b);  // inc rax
  for (const std::uint8_t b : {0x48, 0x39, 0xC8}) e.byte(b);  // cmp rax, rcx
  e.land(e.jump(kJb), top);
  const std::size_t end = e.code.size();
  e.land(empty, end);
  e.land(stop, end);
  e.byte(0xC3);  // ret
  return std::move(e.code);
}

std::unique_ptr<const CompiledTerms> CompiledTerms::make(std::span<const Term> terms,
                                                         std::span<const std::uint32_t> starts,
                                                         std::size_t a_size, std::size_t b_size) {
  if (!compilable(terms) || starts.empty()) return nullptr;
  runtime::CodePages code = runtime::CodePages::make(emit(terms, starts, a_size, b_size));
  if (!code) return nullptr;
  return std::unique_ptr<const CompiledTerms>(new CompiledTerms(std::move(code)));
}

CompiledTerms::CompiledTerms(runtime::CodePages code) noexcept
    : code_(std::move(code)),
      // The pages hold a function of this type, written above.
      function_(reinterpret_cast<Function>(const_cast<void*>(code_.entry()))) {}

void CompiledTerms::plant_fault_for_testing(bool plant) noexcept {
  planted.store(plant, std::memory_order_relaxed);
}

}  // namespace qor::clifford::compact
