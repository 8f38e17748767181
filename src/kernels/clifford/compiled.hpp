// A compact product's terms as machine code of their own (x86-64, baseline SSE2 scalar code): the
// row loop inside, each term's positions fixed in its instructions, each coefficient one sum in a
// register from +0.0, the terms in the plan's order.
//
// Why the bits are the term list's on a row whose outputs all come out finite:
// - a factor ±1 is a sign: (±1 · x) · y is exactly ±(x · y), and s + (−p) is s − p, so a term of
//   factor −1 is one subtraction;
// - a term the list leaves out for a ±0.0 coefficient adds ±0.0 here, which changes no sum: a sum
//   from +0.0 is never −0.0 (x + y is −0.0 only for two −0.0), and s ± 0.0 is s for every other s;
// - a term of factor ±0.0 (a null generator's square) adds ±0.0 for finite operands, so it is left
//   out; its operands, where no kept term reads them, are still checked for finiteness;
// - the first term of positive factor is made as p + +0.0, which is +0.0 + p for finite p;
// - every term reading a non-finite operand is non-finite (∞ · 0 is NaN, ∞ · y is ±∞, a NaN stays
//   one), and a sum that meets a non-finite term stays non-finite. So a row whose outputs are all
//   finite read only finite operands, where the list's zero skips and NaN order change nothing.
// A row that comes out otherwise (an infinity or NaN, or a finite overflow) is redone by the term
// list from its untouched operands: the code stops there and says so.
// The four-row form (Form::four_rows) gives each row a lane of 256-bit registers and computes every
// lane by the scalar code's operations in the scalar code's order (packed multiplies, adds and
// subtractions are the scalar IEEE operations lane by lane; never a fused multiply-add), so a lane
// holds the bits its row would get alone. A group of four stores its outputs, then tests once the
// sum of each lane's outputs (not finite when an output is not, or rarely on an overflow, a redo
// for nothing); it stops at the first lane that fails, the rows before it having passed their own
// test. Which rows a group reads and writes is all it adds: the operands stay untouched.
// Terms of any other factor magnitude are not compiled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kernels/clifford/compact.hpp"
#include "runtime/code_pages.hpp"

namespace qor::clifford::compact {

class CompiledTerms {
 public:
  // scalar: one row at a time (baseline SSE2). four_rows: whole groups of four rows a lane each
  // (AVX, which the AVX2 route's processors have), then the scalar code for the rest.
  enum class Form : std::uint8_t { scalar, four_rows };

  // The form make() takes: four_rows on the AVX2 route, for every plan. Measured one thread on
  // 10^5 rows, it is the faster on every shape bench/compact.py times (1.1x on CGA vectors x
  // vectors to 1.9x on PGA vectors x vectors; 1.6x on motors x motors, whose sixteen operand
  // coefficients spill to the stack), so no size decides it.
  static Form chosen_form() noexcept;

  // Whether the terms may be compiled: every factor ±1 or ±0.0.
  static bool compilable(std::span<const Term> terms) noexcept;

  // The code for terms as Product keeps them (output o's are [starts[o], starts[o + 1])), over
  // operands of a_size and b_size coefficients; null where they are not compilable or the system
  // refuses executable memory.
  static std::unique_ptr<const CompiledTerms> make(std::span<const Term> terms,
                                                   std::span<const std::uint32_t> starts,
                                                   std::size_t a_size, std::size_t b_size);
  // The same in a given form (the tests run every form; four_rows only where AVX2 runs).
  static std::unique_ptr<const CompiledTerms> make(std::span<const Term> terms,
                                                   std::span<const std::uint32_t> starts,
                                                   std::size_t a_size, std::size_t b_size,
                                                   Form form);

  // The machine code make() would map, for inspection by the tests.
  static std::vector<std::uint8_t> emit(std::span<const Term> terms,
                                        std::span<const std::uint32_t> starts, std::size_t a_size,
                                        std::size_t b_size, Form form);

  // Rows r < rows, each row's coefficients contiguous from a + r * a_step (bytes; any step, 0 and
  // negative included), b likewise, into out + r * out_step. Returns how many leading rows came
  // out finite, with the term list's bits; the row at that count (if below rows) has been written
  // with values that must be replaced by the term list's. Out must not overlap a or b.
  std::size_t run(const double* a, const double* b, double* out, std::size_t rows,
                  std::ptrdiff_t a_step, std::ptrdiff_t b_step,
                  std::ptrdiff_t out_step) const noexcept {
    return function_(a, b, out, rows, a_step, b_step, out_step);
  }

  // For the planted-fault check of the tests: while set, emit() writes the first kept term with
  // its sign flipped (in each form), and CompiledSelection::make the first output's.
  static void plant_fault_for_testing(bool plant) noexcept;

 private:
  using Function = std::size_t (*)(const double*, const double*, double*, std::size_t,
                                   std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t);
  explicit CompiledTerms(runtime::CodePages code) noexcept;

  runtime::CodePages code_;
  Function function_;
};

// A signed selection's rows as machine code of their own (baseline SSE2): each output coefficient
// its source's 64 bits, the sign bit flipped where it is negated (an exclusive or, exact for every
// value, NaN payloads included), or +0.0 where the source is absent; two neighbouring outputs from
// two neighbouring sources move as one 128-bit pair. No value is computed, so no row needs a
// check.
class CompiledSelection {
 public:
  static constexpr std::uint32_t kAbsent = 0xFFFF'FFFF;

  // Output o from source[o] (kAbsent: +0.0), negated where sign[o] is the sign bit; null where the
  // system refuses executable memory or the code is not x86-64's.
  static std::unique_ptr<const CompiledSelection> make(std::span<const std::uint32_t> source,
                                                       std::span<const std::uint64_t> sign);

  // Rows r < rows from in + r * in_step into out + r * out_step (bytes, any step); out's rows
  // must not overlap in's.
  void run(const double* in, double* out, std::size_t rows, std::ptrdiff_t in_step,
           std::ptrdiff_t out_step) const noexcept {
    function_(in, out, rows, in_step, out_step);
  }

 private:
  using Function = void (*)(const double*, double*, std::size_t, std::ptrdiff_t, std::ptrdiff_t);
  explicit CompiledSelection(runtime::CodePages code) noexcept;

  runtime::CodePages code_;
  Function function_;
};

}  // namespace qor::clifford::compact
