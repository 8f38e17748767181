// Metric factors: the table of signature products every row reads, and the optional table of
// signed factors of every pair of blades.
#pragma once

#include <bit>
#include <cstddef>
#include <span>
#include <vector>

#include "kernels/clifford/blade.hpp"
#include "kernels/clifford/engines.hpp"

namespace qor::clifford::detail {

//
// The factor of a term is ±1.0 (the reordering sign) multiplied by signature[m] for each m in
// J & K, in increasing m, rounding at each step. Starting from +1.0 instead gives the same
// magnitude at every step, because round-to-nearest is symmetric in sign and the factor is never
// NaN, never overflows (|factor| <= 128^59 = 2^413) and never underflows (every entry is an
// integer), and the sign of a product, zero included, is the xor of its operands' signs. So the
// factor is the table value for J & K with the reordering sign flipped in last, bit for bit.
//
// The table covers the low generators; entries for higher ones multiply in afterwards, in
// increasing m, which continues the same order.
inline constexpr unsigned kTableBits = 12;  // 2^12 doubles: 32 KiB, shared by every pair of a call

// The algebras of kMinTabulatedGenerators..kMaxTabulatedGenerators may also tabulate the signed
// factor of every pair of blades (engines.hpp).
static_assert(kMaxTabulatedGenerators <= kTableBits);
// The result coefficients a tabulated product keeps in registers at a time: 8 four-lane sums, half
// of the AVX2 registers.
inline constexpr std::size_t kFactorChunk = 32;

// The table as the rows read it.
struct Metric {
  const double* table;    // the factor of every blade of the low generators, from +1.0
  Bits table_mask;        // the table's size - 1
  const double* squares;  // signature[m] as doubles
  const double* factors;  // the signed factors of every blade pair (factor_table), or null
  bool beyond_table;      // whether there are generators past the table

  // The factor of the generators `common`; kBeyondTable when there are generators past the table.
  template <bool kBeyondTable>
  [[gnu::always_inline]] double of(Bits common) const {
    double f = table[common & table_mask];
    if constexpr (kBeyondTable) {
      for (Bits high = common >> kTableBits; high != 0; high &= high - 1)
        f = f * squares[kTableBits + static_cast<std::size_t>(std::countr_zero(high))];
    }
    return f;
  }
};

// The factor of every blade of the low generators (at most kTableBits of them), from +1.0:
// squares[m] for each generator of the blade in increasing m.
std::vector<double> metric_table(std::span<const double> squares);

// The factor a term of row J adding into result coefficient i uses: the reordering sign of
// (J, K = J xor i) flipped into the metric factor of J & K, for an algebra of `generators`
// (kMinTabulatedGenerators .. kMaxTabulatedGenerators). The result is read in chunks of
// kFactorChunk coefficients (all of it when smaller), each chunk's rows in turn, so the table is
// laid out the same way: chunk, then row, then coefficient within the chunk.
std::vector<double> factor_table(std::span<const double> table, std::size_t generators);

}  // namespace qor::clifford::detail
