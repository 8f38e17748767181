#include "kernels/clifford/compiled.hpp"

#include <algorithm>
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
  void movupd_store(Gpr base, std::uint32_t disp, unsigned x) {
    xmm_mem(0x66, 0x11, x, base, disp);
  }
  void movapd(unsigned d, unsigned s) { xmm_xmm(0x66, 0x28, d, s); }
  void mulsd(unsigned d, unsigned s) { xmm_xmm(0xF2, 0x59, d, s); }
  void addsd(unsigned d, unsigned s) { xmm_xmm(0xF2, 0x58, d, s); }
  void addpd(unsigned d, unsigned s) { xmm_xmm(0x66, 0x58, d, s); }
  void unpcklpd(unsigned d, unsigned s) { xmm_xmm(0x66, 0x14, d, s); }
  void unpckhpd(unsigned d, unsigned s) { xmm_xmm(0x66, 0x15, d, s); }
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

// Registers: two accumulators (an output coefficient each, in turn: an even and an odd one, stored
// and checked as a pair), two temporaries for the terms' products, the finiteness check's sums
// (a pair), and the rest for the operands' most read coefficients, loaded once a row.
constexpr unsigned kAccumulator[2] = {0, 1};
constexpr unsigned kTemporary[2] = {2, 3};
constexpr unsigned kCheck = 4;
constexpr unsigned kZero = 5;  // +0.0 throughout
constexpr unsigned kFirstCached = 6, kRegisters = 16;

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
  // endbr64: a valid target of an indirect call where indirect branches are tracked (a no-op
  // elsewhere).
  for (const std::uint8_t b : {0xF3, 0x0F, 0x1E, 0xFA}) e.byte(b);
  // The seventh argument, out_step, from the stack: mov r10, [rsp + 8].
  for (const std::uint8_t b : {0x4C, 0x8B, 0x54, 0x24, 0x08}) e.byte(b);
  e.byte(0x31);  // xor eax, eax: the row
  e.byte(0xC0);
  for (const std::uint8_t b : {0x48, 0x85, 0xC9}) e.byte(b);  // test rcx, rcx
  const std::size_t empty = e.jump(kJz);
  e.xorpd(kZero, kZero);
  // How often the kept terms read each coefficient (a's, then b's), and which the zero-factor
  // terms read.
  std::vector<std::size_t> reads(a_size + b_size);
  std::vector<bool> zero_read(a_size + b_size);
  for (const Term& term : terms) {
    if (zero(term.factor)) {
      zero_read[term.a] = zero_read[a_size + term.b] = true;
    } else {
      ++reads[term.a];
      ++reads[a_size + term.b];
    }
  }
  // The most read coefficients in registers (ties to the first), each read at least twice.
  std::vector<std::size_t> by_reads(reads.size());
  for (std::size_t i = 0; i < by_reads.size(); ++i) by_reads[i] = i;
  std::stable_sort(by_reads.begin(), by_reads.end(),
                   [&](std::size_t x, std::size_t y) { return reads[x] > reads[y]; });
  constexpr unsigned kNone = kRegisters;
  std::vector<unsigned> cached(reads.size(), kNone);
  for (unsigned r = kFirstCached; r < kRegisters && r - kFirstCached < by_reads.size(); ++r) {
    const std::size_t i = by_reads[r - kFirstCached];
    if (reads[i] >= 2) cached[i] = r;
  }
  const auto base = [&](std::size_t i) { return i < a_size ? rdi : rsi; };
  const auto disp = [&](std::size_t i) {
    return static_cast<std::uint32_t>(8 * (i < a_size ? i : i - a_size));
  };
  const std::size_t top = e.code.size();
  for (std::size_t i = 0; i < reads.size(); ++i)
    if (cached[i] != kNone) e.movsd_load(cached[i], base(i), disp(i));
  e.xorpd(kCheck, kCheck);
  // Operands that only terms of factor ±0.0 read: each adds x − x (+0.0, or NaN where x is not
  // finite) to the check, as a kept term reading it would make its output non-finite.
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (!zero_read[i] || reads[i] != 0) continue;
    e.movsd_load(kTemporary[0], base(i), disp(i));
    e.subsd(kTemporary[0], kTemporary[0]);
    e.addsd(kCheck, kTemporary[0]);
  }
  bool fault = planted.load(std::memory_order_relaxed);
  const std::size_t outs = starts.size() - 1;
  unsigned temporary = 0;
  for (std::size_t o = 0; o < outs; ++o) {
    const unsigned acc = kAccumulator[o % 2];
    bool first = true;
    for (std::uint32_t i = starts[o]; i < starts[o + 1]; ++i) {
      const Term& term = terms[i];
      if (zero(term.factor)) continue;
      const bool negative =
          (std::bit_cast<Bits>(term.factor) >> 63 != 0) != std::exchange(fault, false);
      // The first term of positive factor is made in the accumulator, plus +0.0: the sum +0.0 + p
      // is p + +0.0 (a finite sum commutes, signs of zero included). Any other term is made in a
      // temporary and added to or subtracted from the sum, which starts at +0.0.
      const bool in_place = first && !negative;
      if (first && negative) e.xorpd(acc, acc);
      first = false;
      const unsigned t = in_place ? acc : kTemporary[temporary];
      if (!in_place) temporary ^= 1;
      // x · y from registers where they are there (x · y is y · x for finite operands).
      const std::size_t x = term.a, y = a_size + term.b;
      if (cached[x] != kNone && cached[y] != kNone) {
        e.movapd(t, cached[x]);
        e.mulsd(t, cached[y]);
      } else if (cached[x] != kNone) {
        e.movapd(t, cached[x]);
        e.mulsd_mem(t, rsi, disp(y));
      } else if (cached[y] != kNone) {
        e.movapd(t, cached[y]);
        e.mulsd_mem(t, rdi, disp(x));
      } else {
        e.movsd_load(t, rdi, disp(x));
        e.mulsd_mem(t, rsi, disp(y));
      }
      if (in_place) {
        e.addsd(acc, kZero);
      } else if (negative) {
        e.subsd(acc, t);
      } else {
        e.addsd(acc, t);
      }
    }
    if (first) e.xorpd(acc, acc);  // no term: +0.0
    if (o % 2 == 1) {
      // The pair o − 1, o: one store, one sum into the check.
      e.unpcklpd(kAccumulator[0], kAccumulator[1]);
      e.movupd_store(rdx, static_cast<std::uint32_t>(8 * (o - 1)), kAccumulator[0]);
      e.addpd(kCheck, kAccumulator[0]);
    } else if (o + 1 == outs) {
      e.movsd_store(rdx, static_cast<std::uint32_t>(8 * o), acc);
      e.addsd(kCheck, acc);
    }
  }
  // Every output finite exactly when both check sums are (or, rarely, a finite sum overflows, and
  // the row is redone for nothing): c − c is NaN, unordered, for an infinite or NaN c.
  e.movapd(kTemporary[0], kCheck);
  e.unpckhpd(kTemporary[0], kTemporary[0]);
  e.addsd(kTemporary[0], kCheck);
  e.subsd(kTemporary[0], kTemporary[0]);
  e.ucomisd(kTemporary[0], kTemporary[0]);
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
#if !defined(__x86_64__)
  // The code is x86-64's: elsewhere the term list serves.
  return nullptr;
#endif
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
