// The row strategies of one pair's product: by a list of the right operand's coefficients, by
// blocks through memory, by blocks kept in registers, and by the table of signed factors.
//
// Everything here is inlined into each instruction-set build of each strategy (rows_*.cpp).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <span>
#include <utility>

#include "kernels/clifford/blade.hpp"
#include "kernels/clifford/lanes.hpp"
#include "kernels/clifford/metric.hpp"
#include "runtime/checked.hpp"

namespace qor::clifford::detail {

//
// Row J adds the terms of the left coefficient a[J]. Since K -> J xor K is a bijection, a row adds
// at most one term to each result coefficient, so the order of the terms within a row does not
// matter, only that rows come in ascending J. A skipped term and a term that is ±0.0 leave a
// coefficient unchanged: it starts at +0.0 and a sum is -0.0 only when both addends are, so it is
// never -0.0, and c + (±0.0) is c bit for bit for every other c (a NaN stays the same quiet NaN).
// So rows may add +0.0 in place of the terms they skip.

// Rows over a list of the right operand's coefficients that take part, ascending K.
struct Entry {
  Bits k;
  double y;
};

// Stack room for the list: a pair's one allocation is its result.
inline constexpr std::size_t kListCapacity = 512;  // 8 KiB of entries

// Fills `list` with b's coefficients that take part and returns their count, or returns
// `limit + 1` as soon as there are more than `limit`.
[[gnu::always_inline]] inline std::size_t make_list(std::span<const double> b, Entry* list,
                                                    std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t k = next_taking_part(b, 0, b.size()); k < b.size();
       k = next_taking_part(b, k + 1, b.size())) {
    if (count == limit) return limit + 1;
    list[count++] = {k, at(b, k)};
  }
  return count;
}

template <bool kNaNs, bool kBeyondTable>
[[gnu::always_inline]] inline void list_rows(const Metric& metric, std::span<const double> a,
                                             const Entry* list, std::size_t count,
                                             std::size_t first, double* out) {
  for (std::size_t j = first; j < a.size(); j = next_taking_part(a, j + 1, a.size())) {
    const double x = at(a, j);
    const Bits mask = reorder_mask(j);
    for (std::size_t i = 0; i < count; ++i) {
      const Entry e = list[i];
      // ((sign × metric) × x) × y, added into out[J xor K].
      const double s = with_sign(metric.of<kBeyondTable>(j & e.k), sign_if_odd(e.k & mask));
      const double t = times<kNaNs>(s * x, e.y);
      double& c = out[j ^ e.k];
      c = plus<kNaNs>(c, t);
    }
  }
}

// Rows over the whole right operand, four coefficients K = base + l (l < 4) at a time: J & K is
// (J & base) + (J & l) and J xor K is ((J & ~3) xor base) + (J xor l), so a block reads four
// consecutive table entries and adds into four consecutive coefficients, each through a fixed lane
// permutation given by J's low two bits.

// The reordering sign's part from lane l of a block, parity of l & mask, for each value of a row's
// mask & 3.
inline constexpr std::array<U4, kLanes> kLaneSigns = [] {
  std::array<U4, kLanes> signs{};
  for (Bits m = 0; m < kLanes; ++m)
    signs[m] = U4{sign_if_odd(0 & m), sign_if_odd(1 & m), sign_if_odd(2 & m), sign_if_odd(3 & m)};
  return signs;
}();

// What a row's blocks share.
struct Row {
  [[gnu::always_inline]] Row(Bits row_j, double x)
      : j(row_j),
        mask(reorder_mask(row_j)),
        lane_sign(kLaneSigns[mask & kLaneBits]),
        xs{x, x, x, x} {}

  Bits j;
  Bits mask;     // reorder_mask(j)
  U4 lane_sign;  // the reordering sign's part from lane l: parity of l & mask
  V4 xs;         // the left coefficient, in every lane
};

// The four terms of a row with the right block at `base`, in the lane order of their output block
// (J & ~3) xor base; lanes whose right coefficient is ±0.0 hold +0.0.
template <bool kNaNs, Bits kLow, bool kBeyondTable>
[[gnu::always_inline]] inline void block_terms(V4& placed, const Metric& metric,
                                               std::span<const double> b, const Row& row,
                                               std::size_t base) {
  static_assert(kLow <= kLaneBits);
  V4 y;
  load_block(y, b, base);
  const U4 taking_part = (U4)(y != V4{});  // all ones where y is not ±0.0 (NaN included)
  const Bits common = row.j & base;
  V4 factor;
  std::memcpy(&factor, metric.table + (common & metric.table_mask), sizeof factor);
  permute<0, kLow & 1, kLow & 2, kLow & 3>(factor, factor);  // lane l takes lane J & l
  if constexpr (kBeyondTable) {
    for (Bits high = common >> kTableBits; high != 0; high &= high - 1) {
      const double g =
          metric.squares[kTableBits + static_cast<std::size_t>(std::countr_zero(high))];
      factor = factor * V4{g, g, g, g};
    }
  }
  const V4 s = (V4)((U4)factor ^ row.lane_sign ^ sign_if_odd(base & row.mask));
  V4 t;
  times<kNaNs>(t, s * row.xs, y);
  const V4 kept = (V4)((U4)t & taking_part);
  permute<kLow, kLow ^ 1, kLow ^ 2, kLow ^ 3>(placed, kept);  // lane l' takes lane J xor l'
}

// Calls row_body.template operator()<j & 3>(j, x) for each left coefficient x = a[j] that takes
// part, from `first` on, in ascending j: the rows over blocks are built for each value of j's low
// two bits.
template <class RowBody>
[[gnu::always_inline]] inline void for_each_row(std::span<const double> a, std::size_t first,
                                                RowBody&& row_body) {
  for (std::size_t j = first; j < a.size(); j = next_taking_part(a, j + 1, a.size())) {
    const double x = at(a, j);
    switch (j & kLaneBits) {
      case 0:
        row_body.template operator()<0>(j, x);
        break;
      case 1:
        row_body.template operator()<1>(j, x);
        break;
      case 2:
        row_body.template operator()<2>(j, x);
        break;
      default:
        row_body.template operator()<3>(j, x);
        break;
    }
  }
}

template <bool kNaNs, bool kBeyondTable>
[[gnu::always_inline]] inline void block_rows(const Metric& metric, std::span<const double> a,
                                              std::span<const double> b, std::size_t first,
                                              double* out) {
  for_each_row(a, first, [&]<Bits kLow>(Bits j, double x) __attribute__((always_inline)) {
    const Row row(j, x);
    const Bits out_base = j & ~kLaneBits;
    for (std::size_t base = 0; base < b.size(); base += kLanes) {
      V4 placed;
      block_terms<kNaNs, kLow, kBeyondTable>(placed, metric, b, row, base);
      double* const c = out + (out_base ^ base);
      V4 sum;
      std::memcpy(&sum, c, sizeof sum);
      add_to<kNaNs>(sum, placed);
      std::memcpy(c, &sum, sizeof sum);
    }
  });
}

// The same terms with the whole result of a small algebra kept in registers: every row adds into
// the kBlocks four-lane sums, which are stored once at the end. Each result coefficient still
// receives its terms row by row in ascending J, so it is the same sum; only the partial sums no
// longer go through memory from one row to the next, where each row would wait on the stores of
// the one before. The right block of output block O in row J is O xor (J & ~3).
inline constexpr std::size_t kRegisterBlocks = 8;
static_assert(kRegisterBlocks * kLanes == kFactorChunk);

// Output block O of row J, its factors computed.
template <bool kNaNs, Bits kLow>
[[gnu::always_inline]] inline void add_block(V4& sum, const Metric& metric,
                                             std::span<const double> b, const Row& row,
                                             std::size_t base) {
  V4 placed;
  block_terms<kNaNs, kLow, false>(placed, metric, b, row, base);
  add_to<kNaNs>(sum, placed);
}

// Output block O of row J, its factors read from the table: the right block comes into output
// order first (lane l of output block O takes lane l xor (J & 3) of its right block), then the
// terms are those of block_terms, lane for lane.
template <bool kNaNs, Bits kLow>
[[gnu::always_inline]] inline void add_tabulated_block(V4& sum, const double* factors,
                                                       std::span<const double> b, const V4& xs,
                                                       std::size_t base) {
  V4 y;
  load_block(y, b, base);
  permute<kLow, kLow ^ 1, kLow ^ 2, kLow ^ 3>(y, y);
  const U4 taking_part = (U4)(y != V4{});  // all ones where y is not ±0.0 (NaN included)
  V4 s;
  std::memcpy(&s, factors, sizeof s);
  V4 t;
  times<kNaNs>(t, s * xs, y);
  add_to<kNaNs>(sum, (V4)((U4)t & taking_part));
}

template <bool kNaNs, std::size_t kBlocks, bool kTabulated>
[[gnu::always_inline]] inline void register_rows(const Metric& metric, std::span<const double> a,
                                                 std::span<const double> b, std::size_t first,
                                                 double* out) {
  static_assert(kBlocks >= 1 && kBlocks <= kRegisterBlocks);
  constexpr std::size_t kDim = kBlocks * kLanes;
  V4 sums[kBlocks] = {};  // +0.0, as the result starts
  for_each_row(a, first, [&]<Bits kLow>(Bits j, double x) __attribute__((always_inline)) {
    const Bits in_base = j & ~kLaneBits;
    if constexpr (kTabulated) {
      const double* const row_factors = metric.factors + j * kDim;
      const V4 xs = {x, x, x, x};
      [&]<std::size_t... kO>(std::index_sequence<kO...>) __attribute__((always_inline)) {
        (add_tabulated_block<kNaNs, kLow>(sums[kO], row_factors + kO * kLanes, b, xs,
                                          (kO * kLanes) ^ in_base),
         ...);
      }(std::make_index_sequence<kBlocks>{});
    } else {
      const Row row(j, x);
      [&]<std::size_t... kO>(std::index_sequence<kO...>) __attribute__((always_inline)) {
        (add_block<kNaNs, kLow>(sums[kO], metric, b, row, (kO * kLanes) ^ in_base), ...);
      }(std::make_index_sequence<kBlocks>{});
    }
  });
  std::memcpy(out, sums, sizeof sums);
}

// Rows over blocks with the factor table for a result too large for registers: the result is cut
// into chunks of kRegisterBlocks output blocks, and all rows add into one chunk's sums before the
// next chunk starts, which keeps every coefficient's sum in the same row order.
template <bool kNaNs>
[[gnu::always_inline]] inline void tabulated_rows(const Metric& metric, std::span<const double> a,
                                                  std::span<const double> b, std::size_t first,
                                                  double* out) {
  const std::size_t dim = a.size();
  constexpr std::size_t kChunk = kRegisterBlocks * kLanes;
  for (std::size_t chunk = 0; chunk < dim; chunk += kChunk) {
    V4 sums[kRegisterBlocks] = {};  // +0.0, as the result starts
    for_each_row(a, first, [&]<Bits kLow>(Bits j, double x) __attribute__((always_inline)) {
      const double* const row_factors = metric.factors + chunk * dim + j * kChunk;
      const V4 xs = {x, x, x, x};
      const Bits in_base = j & ~kLaneBits;
      [&]<std::size_t... kO>(std::index_sequence<kO...>) __attribute__((always_inline)) {
        (add_tabulated_block<kNaNs, kLow>(sums[kO], row_factors + kO * kLanes, b, xs,
                                          (chunk + kO * kLanes) ^ in_base),
         ...);
      }(std::make_index_sequence<kRegisterBlocks>{});
    });
    std::memcpy(out + chunk, sums, sizeof sums);
  }
}

// Each strategy's choice of instantiation (the NaN rule, the factors past the table, the operand's
// size), written once and inlined into the build of each route below.
[[gnu::always_inline]] inline void list_entry(const Metric& metric, std::span<const double> a,
                                              const Entry* list, std::size_t count,
                                              std::size_t first, double* out, bool nans) {
  if (nans) {
    if (metric.beyond_table) return list_rows<true, true>(metric, a, list, count, first, out);
    return list_rows<true, false>(metric, a, list, count, first, out);
  }
  if (metric.beyond_table) return list_rows<false, true>(metric, a, list, count, first, out);
  list_rows<false, false>(metric, a, list, count, first, out);
}

[[gnu::always_inline]] inline void block_entry(const Metric& metric, std::span<const double> a,
                                               std::span<const double> b, std::size_t first,
                                               double* out, bool nans) {
  if (nans) {
    if (metric.beyond_table) return block_rows<true, true>(metric, a, b, first, out);
    return block_rows<true, false>(metric, a, b, first, out);
  }
  if (metric.beyond_table) return block_rows<false, true>(metric, a, b, first, out);
  block_rows<false, false>(metric, a, b, first, out);
}

template <bool kNaNs>
[[gnu::always_inline]] inline void register_sizes(const Metric& metric, std::span<const double> a,
                                                  std::span<const double> b, std::size_t first,
                                                  double* out) {
  switch (a.size()) {
    case kLanes:
      return register_rows<kNaNs, 1, false>(metric, a, b, first, out);
    case 2 * kLanes:
      return register_rows<kNaNs, 2, false>(metric, a, b, first, out);
    default:
      return register_rows<kNaNs, 4, false>(metric, a, b, first, out);
  }
}

[[gnu::always_inline]] inline void register_entry(const Metric& metric, std::span<const double> a,
                                                  std::span<const double> b, std::size_t first,
                                                  double* out, bool nans) {
  if (nans) return register_sizes<true>(metric, a, b, first, out);
  register_sizes<false>(metric, a, b, first, out);
}

template <bool kNaNs>
[[gnu::always_inline]] inline void tabulated_sizes(const Metric& metric, std::span<const double> a,
                                                   std::span<const double> b, std::size_t first,
                                                   double* out) {
  switch (a.size()) {
    case kLanes:
      return register_rows<kNaNs, 1, true>(metric, a, b, first, out);
    case 2 * kLanes:
      return register_rows<kNaNs, 2, true>(metric, a, b, first, out);
    case 4 * kLanes:
      return register_rows<kNaNs, 4, true>(metric, a, b, first, out);
    case 8 * kLanes:
      return register_rows<kNaNs, 8, true>(metric, a, b, first, out);
    default:
      return tabulated_rows<kNaNs>(metric, a, b, first, out);
  }
}

[[gnu::always_inline]] inline void tabulated_entry(const Metric& metric, std::span<const double> a,
                                                   std::span<const double> b, std::size_t first,
                                                   double* out, bool nans) {
  if (nans) return tabulated_sizes<true>(metric, a, b, first, out);
  tabulated_sizes<false>(metric, a, b, first, out);
}

// Each strategy's rows in the build of each instruction-set route, a source file of its own
// (rows_<strategy>.cpp and rows_<strategy>_avx2.cpp), so that the builds compile side by side;
// dispatch.cpp picks among them. `nans`: where two NaNs meet, the left one passes on (kNaNs).

// list_rows over the `count` listed coefficients of the right operand.
void list_rows_scalar(const Metric& metric, std::span<const double> a, const Entry* list,
                      std::size_t count, std::size_t first, double* out, bool nans);
void list_rows_avx2(const Metric& metric, std::span<const double> a, const Entry* list,
                    std::size_t count, std::size_t first, double* out, bool nans);

// block_rows through memory, for any algebra.
void block_rows_scalar(const Metric& metric, std::span<const double> a, std::span<const double> b,
                       std::size_t first, double* out, bool nans);
void block_rows_avx2(const Metric& metric, std::span<const double> a, std::span<const double> b,
                     std::size_t first, double* out, bool nans);

// register_rows with computed factors: 4, 8 or 16 coefficients (the computed factors need too
// many registers of their own to keep 32 sums).
void register_rows_scalar(const Metric& metric, std::span<const double> a,
                          std::span<const double> b, std::size_t first, double* out, bool nans);
void register_rows_avx2(const Metric& metric, std::span<const double> a, std::span<const double> b,
                        std::size_t first, double* out, bool nans);

// The factor table's rows, where the plan made one: register_rows up to 32 coefficients,
// tabulated_rows past that.
void tabulated_rows_scalar(const Metric& metric, std::span<const double> a,
                           std::span<const double> b, std::size_t first, double* out, bool nans);
void tabulated_rows_avx2(const Metric& metric, std::span<const double> a, std::span<const double> b,
                         std::size_t first, double* out, bool nans);

}  // namespace qor::clifford::detail
