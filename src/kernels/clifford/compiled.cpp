#include "kernels/clifford/compiled.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kernels/clifford/blade.hpp"
#include "kernels/simd/route.hpp"
#include "runtime/code_pages.hpp"

namespace qor::clifford::compact {
namespace {

std::atomic<bool> planted{false};

// The general registers, by their encoding.
enum Gpr : std::uint8_t {
  rax = 0,
  rcx = 1,
  rdx = 2,
  rbx = 3,
  rsp = 4,
  rbp = 5,
  rsi = 6,
  rdi = 7,
  r8 = 8,
  r9,
  r10,
  r11
};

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

  // A memory operand [base + index * scale + disp] after the ModRM byte's reg field (index
  // kNoIndex for none); always a displacement, so that no base needs mod 00's exceptions.
  static constexpr unsigned kNoIndex = 16;
  void modrm_mem(unsigned reg, unsigned base, unsigned index, unsigned scale, std::int32_t disp) {
    const bool sib = index != kNoIndex || (base & 7) == rsp;
    const bool short_disp = disp >= -128 && disp < 128;
    byte(static_cast<std::uint8_t>((short_disp ? 0x40 : 0x80) | (reg & 7) << 3 |
                                   (sib ? 4 : (base & 7))));
    if (sib) {
      const unsigned ss = scale == 8 ? 3 : scale == 4 ? 2 : scale == 2 ? 1 : 0;
      byte(static_cast<std::uint8_t>(ss << 6 | (index == kNoIndex ? 4 : (index & 7)) << 3 |
                                     (base & 7)));
    }
    if (short_disp) {
      byte(static_cast<std::uint8_t>(disp));
    } else {
      u32(static_cast<std::uint32_t>(disp));
    }
  }
  // The three-byte VEX prefix: map 1 (0F), 2 (0F38) or 3 (0F3A); pp 0 none, 1 66, 2 F3, 3 F2.
  void vex(unsigned map, unsigned pp, bool wide, unsigned reg, unsigned vvvv, unsigned index,
           unsigned rm) {
    byte(0xC4);
    byte(static_cast<std::uint8_t>((reg >= 8 ? 0 : 0x80) |
                                   (index != kNoIndex && index >= 8 ? 0 : 0x40) |
                                   (rm >= 8 ? 0 : 0x20) | map));
    byte(static_cast<std::uint8_t>((~vvvv & 15) << 3 | (wide ? 4 : 0) | pp));
  }
  // A VEX instruction on registers: reg, vvvv, rm.
  void v_rrr(unsigned map, unsigned pp, bool wide, std::uint8_t op, unsigned reg, unsigned vvvv,
             unsigned rm) {
    vex(map, pp, wide, reg, vvvv, kNoIndex, rm);
    byte(op);
    byte(static_cast<std::uint8_t>(0xC0 | (reg & 7) << 3 | (rm & 7)));
  }
  // A VEX instruction with memory: reg, vvvv, [base + index * scale + disp].
  void v_rm(unsigned map, unsigned pp, bool wide, std::uint8_t op, unsigned reg, unsigned vvvv,
            unsigned base, unsigned index, unsigned scale, std::int32_t disp) {
    vex(map, pp, wide, reg, vvvv, index, base);
    byte(op);
    modrm_mem(reg, base, index, scale, disp);
  }
  void vmulpd(unsigned d, unsigned s1, unsigned s2) { v_rrr(1, 1, true, 0x59, d, s1, s2); }
  void vaddpd(unsigned d, unsigned s1, unsigned s2) { v_rrr(1, 1, true, 0x58, d, s1, s2); }
  void vsubpd(unsigned d, unsigned s1, unsigned s2) { v_rrr(1, 1, true, 0x5C, d, s1, s2); }
  void vxorpd(unsigned d, unsigned s1, unsigned s2) { v_rrr(1, 1, true, 0x57, d, s1, s2); }
  void vcmpunordpd(unsigned d, unsigned s1, unsigned s2) {
    v_rrr(1, 1, true, 0xC2, d, s1, s2);
    byte(3);
  }
  void vtestpd(unsigned s1, unsigned s2) { v_rrr(2, 1, true, 0x0F, s1, 0, s2); }
  // vmovmskpd r32, ymm: the lanes' sign bits.
  void vmovmskpd(unsigned gpr, unsigned s) { v_rrr(1, 1, true, 0x50, gpr, 0, s); }
  void vinsertf128_high(unsigned d, unsigned s1, unsigned s2) {
    v_rrr(3, 1, true, 0x18, d, s1, s2);
    byte(1);
  }
  void vextractf128_high(unsigned d, unsigned s) {
    v_rrr(3, 1, true, 0x19, s, 0, d);
    byte(1);
  }
  void vmulpd_mem(unsigned d, unsigned s1, unsigned base, std::int32_t disp) {
    v_rm(1, 1, true, 0x59, d, s1, base, kNoIndex, 1, disp);
  }
  void vmovupd_load(unsigned d, unsigned base, std::int32_t disp) {
    v_rm(1, 1, true, 0x10, d, 0, base, kNoIndex, 1, disp);
  }
  void vmovupd_store(unsigned base, std::int32_t disp, unsigned s) {
    v_rm(1, 1, true, 0x11, s, 0, base, kNoIndex, 1, disp);
  }
  void vmovsd_load(unsigned d, unsigned base, unsigned index, unsigned scale, std::int32_t disp) {
    v_rm(1, 3, false, 0x10, d, 0, base, index, scale, disp);
  }
  void vmovhpd_load(unsigned d, unsigned s1, unsigned base, unsigned index, unsigned scale,
                    std::int32_t disp) {
    v_rm(1, 1, false, 0x16, d, s1, base, index, scale, disp);
  }
  void vmovsd_store(unsigned base, unsigned index, unsigned scale, std::int32_t disp, unsigned s) {
    v_rm(1, 3, false, 0x11, s, 0, base, index, scale, disp);
  }
  void vmovhpd_store(unsigned base, unsigned index, unsigned scale, std::int32_t disp, unsigned s) {
    v_rm(1, 1, false, 0x17, s, 0, base, index, scale, disp);
  }
  // lea dst, [base + index * scale] (64-bit).
  void lea(unsigned dst, unsigned base, unsigned index, unsigned scale) {
    byte(static_cast<std::uint8_t>(0x48 | (dst >= 8 ? 4 : 0) | (index >= 8 ? 2 : 0) |
                                   (base >= 8 ? 1 : 0)));
    byte(0x8D);
    modrm_mem(dst, base, index, scale, 0);
  }
  void bytes(std::initializer_list<std::uint8_t> list) {
    for (const std::uint8_t b : list) byte(b);
  }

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

constexpr std::uint8_t kJz = 0x84, kJb = 0x82, kJae = 0x83, kJbe = 0x86, kJnz = 0x85, kJp = 0x8A;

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

// Four rows at a time, a row a lane of a 256-bit register (VEX-encoded AVX code; no FMA), for as
// many whole groups of four as there are: each coefficient of the four rows gathered into one
// register (or, past the registers, a slot of the stack), each output computed by the same terms in
// the same order as the scalar code, and its four lanes stored back to their rows. A group whose
// outputs are not all finite (its lanes' sums, tested once per group) returns at its first such
// row, which the caller redoes by the term list before it calls again from the next row: the rows
// before it in the group are the term list's (their lanes passed), and the operands are untouched.
// The remaining zero to three rows go on to the scalar code. Expects rax = 0 and rcx = rows > 0;
// patches `to_end` to the returns.
void emit_four_rows(Emitter& e, std::span<const Term> terms, std::span<const std::uint32_t> starts,
                    std::size_t a_size, std::size_t b_size, const std::vector<std::size_t>& reads,
                    const std::vector<bool>& zero_read, std::vector<std::size_t>& to_end,
                    std::vector<std::size_t>& to_scalar) {
  constexpr unsigned kNo = Emitter::kNoIndex;
  // Registers: +0.0, the check's sums, two temporaries, two accumulators, and the rest for the
  // most read coefficients.
  constexpr unsigned kZ = 0, kC = 1, kT[2] = {2, 3}, kAcc[2] = {4, 5}, kFirst = 6, kAll = 16;
  for (const std::uint8_t b : {0x48, 0x83, 0xF9, 0x04}) e.byte(b);  // cmp rcx, 4
  to_scalar.push_back(e.jump(kJb));
  e.bytes({0x53, 0x55});  // push rbx; push rbp
  const std::size_t count = a_size + b_size;
  std::vector<std::size_t> by_reads(count);
  for (std::size_t i = 0; i < count; ++i) by_reads[i] = i;
  std::stable_sort(by_reads.begin(), by_reads.end(),
                   [&](std::size_t x, std::size_t y) { return reads[x] > reads[y]; });
  // Where each read coefficient lives: a register (below kAll) or a stack slot (kAll + slot).
  constexpr unsigned kUnread = ~0u;
  std::vector<unsigned> home(count, kUnread);
  unsigned next_register = kFirst, slots = 0;
  for (const std::size_t i : by_reads) {
    if (reads[i] == 0) continue;
    home[i] = next_register < kAll ? next_register++ : kAll + slots++;
  }
  const auto frame = static_cast<std::int32_t>(32 * slots);
  if (frame > 0) {
    e.bytes({0x48, 0x81, 0xEC});  // sub rsp, frame
    e.u32(static_cast<std::uint32_t>(frame));
  }
  // Three row steps: r11, rbx, rbp.
  e.lea(r11, r8, r8, 2);
  e.lea(rbx, r9, r9, 2);
  e.lea(rbp, r10, r10, 2);
  e.vxorpd(kZ, kZ, kZ);
  for (const std::uint8_t b : {0x48, 0x83, 0xE9, 0x04}) e.byte(b);  // sub rcx, 4
  const std::size_t top = e.code.size();
  e.vxorpd(kC, kC, kC);
  const auto base = [&](std::size_t i) { return i < a_size ? rdi : rsi; };
  const auto step = [&](std::size_t i) { return i < a_size ? r8 : r9; };
  const auto step3 = [&](std::size_t i) { return i < a_size ? r11 : rbx; };
  const auto disp = [&](std::size_t i) {
    return static_cast<std::int32_t>(8 * (i < a_size ? i : i - a_size));
  };
  // Coefficient i of the four rows into d, by way of the temporary h.
  const auto gather = [&](std::size_t i, unsigned d, unsigned h) {
    e.vmovsd_load(d, base(i), kNo, 1, disp(i));
    e.vmovhpd_load(d, d, base(i), step(i), 1, disp(i));
    e.vmovsd_load(h, base(i), step(i), 2, disp(i));
    e.vmovhpd_load(h, h, base(i), step3(i), 1, disp(i));
    e.vinsertf128_high(d, d, h);
  };
  for (const std::size_t i : by_reads) {
    if (home[i] == kUnread) continue;
    if (home[i] < kAll) {
      gather(i, home[i], kT[0]);
    } else {
      gather(i, kT[0], kT[1]);
      e.vmovupd_store(rsp, static_cast<std::int32_t>(32 * (home[i] - kAll)), kT[0]);
    }
  }
  // Operands that only terms of factor ±0.0 read: x − x into the check.
  for (std::size_t i = 0; i < count; ++i) {
    if (!zero_read[i] || reads[i] != 0) continue;
    gather(i, kT[0], kT[1]);
    e.vsubpd(kT[0], kT[0], kT[0]);
    e.vaddpd(kC, kC, kT[0]);
  }
  const auto slot = [&](unsigned h) { return static_cast<std::int32_t>(32 * (h - kAll)); };
  bool fault = planted.load(std::memory_order_relaxed);
  const std::size_t outs = starts.size() - 1;
  unsigned temporary = 0;
  for (std::size_t o = 0; o < outs; ++o) {
    const unsigned acc = kAcc[o % 2];
    bool first = true;
    for (std::uint32_t k = starts[o]; k < starts[o + 1]; ++k) {
      const Term& term = terms[k];
      if (zero(term.factor)) continue;
      const bool negative =
          (std::bit_cast<Bits>(term.factor) >> 63 != 0) != std::exchange(fault, false);
      const unsigned t = kT[temporary];
      temporary ^= 1;
      const unsigned x = home[term.a], y = home[a_size + term.b];
      if (x < kAll && y < kAll) {
        e.vmulpd(t, x, y);
      } else if (x < kAll) {
        e.vmulpd_mem(t, x, rsp, slot(y));
      } else if (y < kAll) {
        e.vmulpd_mem(t, y, rsp, slot(x));
      } else {
        e.vmovupd_load(t, rsp, slot(x));
        e.vmulpd_mem(t, t, rsp, slot(y));
      }
      // As in the scalar code: the first term p + +0.0 (or +0.0 − p), then sums and differences.
      if (first) {
        if (negative) {
          e.vsubpd(acc, kZ, t);
        } else {
          e.vaddpd(acc, t, kZ);
        }
      } else if (negative) {
        e.vsubpd(acc, acc, t);
      } else {
        e.vaddpd(acc, acc, t);
      }
      first = false;
    }
    if (first) e.vxorpd(acc, acc, acc);
    const auto d = static_cast<std::int32_t>(8 * o);
    const unsigned h = kT[temporary];
    e.vmovsd_store(rdx, kNo, 1, d, acc);
    e.vmovhpd_store(rdx, r10, 1, d, acc);
    e.vextractf128_high(h, acc);
    e.vmovsd_store(rdx, r10, 2, d, h);
    e.vmovhpd_store(rdx, rbp, 1, d, h);
    e.vaddpd(kC, kC, acc);
  }
  // c − c is NaN, unordered, in a lane whose sum is not finite.
  e.vsubpd(kT[0], kC, kC);
  e.vcmpunordpd(kT[0], kT[0], kT[0]);
  e.vtestpd(kT[0], kT[0]);
  const std::size_t failed = e.jump(kJnz);
  e.lea(rdi, rdi, r8, 4);
  e.lea(rsi, rsi, r9, 4);
  e.lea(rdx, rdx, r10, 4);
  e.bytes({0x48, 0x83, 0xC0, 0x04});  // add rax, 4
  e.bytes({0x48, 0x39, 0xC8});        // cmp rax, rcx
  e.land(e.jump(kJbe), top);
  const auto leave = [&] {
    if (frame > 0) {
      e.bytes({0x48, 0x81, 0xC4});  // add rsp, frame
      e.u32(static_cast<std::uint32_t>(frame));
    }
    e.bytes({0x5D, 0x5B});        // pop rbp; pop rbx
    e.bytes({0xC5, 0xF8, 0x77});  // vzeroupper
  };
  e.bytes({0x48, 0x83, 0xC1, 0x04});  // add rcx, 4
  leave();
  e.bytes({0x48, 0x39, 0xC8});  // cmp rax, rcx
  to_end.push_back(e.jump(kJae));
  to_scalar.push_back(e.code.size());
  e.byte(0xE9);  // jmp rel32 to the scalar code
  e.u32(0);
  to_scalar.back() += 1;
  // The rows before the first lane that failed came out finite: rax + that lane.
  e.land(failed, e.code.size());
  e.vmovmskpd(r11, kT[0]);            // r11's three row steps are done with
  e.bytes({0x45, 0x0F, 0xBC, 0xDB});  // bsf r11d, r11d
  e.bytes({0x4C, 0x01, 0xD8});        // add rax, r11
  leave();
  e.byte(0xC3);  // ret
}

}  // namespace

bool CompiledTerms::compilable(std::span<const Term> terms) noexcept {
  for (const Term& term : terms)
    if (!unit(term.factor) && !zero(term.factor)) return false;
  return true;
}

std::vector<std::uint8_t> CompiledTerms::emit(std::span<const Term> terms,
                                              std::span<const std::uint32_t> starts,
                                              std::size_t a_size, std::size_t b_size, Form form) {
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
  std::vector<std::size_t> to_end, to_scalar;
  if (form == Form::four_rows)
    emit_four_rows(e, terms, starts, a_size, b_size, reads, zero_read, to_end, to_scalar);
  for (const std::size_t at : to_scalar) e.land(at, e.code.size());
  e.xorpd(kZero, kZero);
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
  for (const std::size_t at : to_end) e.land(at, end);
  e.byte(0xC3);  // ret
  return std::move(e.code);
}

std::unique_ptr<const CompiledTerms> CompiledTerms::make(std::span<const Term> terms,
                                                         std::span<const std::uint32_t> starts,
                                                         std::size_t a_size, std::size_t b_size) {
  return make(terms, starts, a_size, b_size, chosen_form());
}

CompiledTerms::Form CompiledTerms::chosen_form() noexcept {
  return simd::chosen() == simd::Route::avx2 ? Form::four_rows : Form::scalar;
}

std::unique_ptr<const CompiledTerms> CompiledTerms::make(std::span<const Term> terms,
                                                         std::span<const std::uint32_t> starts,
                                                         std::size_t a_size, std::size_t b_size,
                                                         Form form) {
#if !defined(__x86_64__)
  // The code is x86-64's: elsewhere the term list serves.
  return nullptr;
#endif
  if (!compilable(terms) || starts.empty()) return nullptr;
  runtime::CodePages code = runtime::CodePages::make(emit(terms, starts, a_size, b_size, form));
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

std::unique_ptr<const CompiledSelection> CompiledSelection::make(
    std::span<const std::uint32_t> source, std::span<const std::uint64_t> sign) {
#if !defined(__x86_64__)
  return nullptr;
#endif
  Emitter e;
  for (const std::uint8_t b : {0xF3, 0x0F, 0x1E, 0xFA}) e.byte(b);  // endbr64
  e.bytes({0x48, 0x85, 0xD2});                                      // test rdx, rdx
  const std::size_t empty = e.jump(kJz);
  // The masks: xmm15 the sign bit in both halves, xmm14 in the low one, xmm13 in the high one;
  // xmm12 +0.0.
  e.bytes({0x49, 0xBB});  // mov r11, the sign bit
  for (int i = 0; i < 7; ++i) e.byte(0);
  e.byte(0x80);
  e.bytes({0x66, 0x4D, 0x0F, 0x6E, 0xFB});  // movq xmm15, r11
  e.movapd(14, 15);
  e.movapd(13, 14);
  e.bytes({0x66, 0x41, 0x0F, 0x73, 0xFD, 0x08});  // pslldq xmm13, 8
  e.unpcklpd(15, 15);
  e.xorpd(12, 12);
  e.byte(0x31);  // xor eax, eax: the row
  e.byte(0xC0);
  const std::size_t top = e.code.size();
  bool fault = planted.load(std::memory_order_relaxed);
  std::vector<std::uint64_t> signs(sign.begin(), sign.end());
  if (fault && !signs.empty()) signs[0] ^= detail::kSignBit;
  const auto at = [](std::size_t i) { return static_cast<std::uint32_t>(8 * i); };
  unsigned value = 0;
  for (std::size_t o = 0; o < source.size();) {
    const bool pair =
        o + 1 < source.size() &&
        (source[o] == kAbsent ? source[o + 1] == kAbsent : source[o + 1] == source[o] + 1);
    const unsigned x = value;
    value = (value + 1) % 4;
    if (source[o] == kAbsent) {
      if (pair) {
        e.movupd_store(rsi, at(o), 12);
      } else {
        e.movsd_store(rsi, at(o), 12);
      }
    } else if (pair) {
      e.xmm_mem(0x66, 0x10, x, rdi, at(source[o]));  // movupd x, the two sources
      const bool low = signs[o] != 0, high = signs[o + 1] != 0;
      if (low || high) e.xorpd(x, low && high ? 15u : low ? 14u : 13u);
      e.movupd_store(rsi, at(o), x);
    } else {
      e.movsd_load(x, rdi, at(source[o]));
      if (signs[o] != 0) e.xorpd(x, 14);
      e.movsd_store(rsi, at(o), x);
    }
    o += pair ? 2 : 1;
  }
  e.add(rdi, rcx);
  e.add(rsi, r8);
  e.bytes({0x48, 0xFF, 0xC0});  // inc rax
  e.bytes({0x48, 0x39, 0xD0});  // cmp rax, rdx
  e.land(e.jump(kJb), top);
  e.land(empty, e.code.size());
  e.byte(0xC3);  // ret
  runtime::CodePages code = runtime::CodePages::make(e.code);
  if (!code) return nullptr;
  return std::unique_ptr<const CompiledSelection>(new CompiledSelection(std::move(code)));
}

CompiledSelection::CompiledSelection(runtime::CodePages code) noexcept
    : code_(std::move(code)),
      // The pages hold a function of this type, written above.
      function_(reinterpret_cast<Function>(const_cast<void*>(code_.entry()))) {}

}  // namespace qor::clifford::compact
