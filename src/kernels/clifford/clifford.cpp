#include "kernels/clifford/clifford.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "runtime/checked.hpp"
#include "runtime/failure.hpp"
#include "runtime/parallel_map.hpp"

namespace qor::clifford {
namespace {

// A blade index: bit m set when g_m is a factor.
using Bits = std::uint64_t;

static_assert(kMaxGenerators < std::numeric_limits<Bits>::digits);
// 8 · 2^59 = 2^62 bytes fit the largest allocation, 8 · 2^60 = 2^63 bytes do not.
static_assert((sizeof(double) << kMaxGenerators) <= max_alloc_bytes);
static_assert((sizeof(double) << (kMaxGenerators + 1)) > max_alloc_bytes);

inline constexpr double kOne = 1.0;  // the metric factor of no generators
static_assert(std::bit_cast<Bits>(kOne) == 0x3FF0'0000'0000'0000);

inline constexpr Bits kSignBit = Bits{1} << 63;
static_assert(std::bit_cast<Bits>(-0.0) == kSignBit);
static_assert(std::bit_cast<Bits>(+0.0) == 0);

// ---------------------------------------------------------------------------------------------
// Reordering sign.
//
// Bringing the generators of J · K into increasing order moves each g_q of K left past every g_p of
// J with p > q, one sign flip each, so the sign is the parity of the sum over q in K of
// popcount(J >> (q + 1)). Modulo 2 that is the parity of K & reorder_mask(J), where bit q of the
// mask is the parity of J's bits above q: one parity per term instead of one popcount per bit of K.

[[gnu::always_inline]] constexpr Bits reorder_mask(Bits j) {
  Bits m = j >> 1;  // bit q: whether g_(q+1) is in J
  // Prefix xor towards bit 0, doubling the span each step: afterwards bit q is the parity of every
  // bit of J above q.
  m ^= m >> 1;
  m ^= m >> 2;
  m ^= m >> 4;
  m ^= m >> 8;
  m ^= m >> 16;
  m ^= m >> 32;
  static_assert(std::numeric_limits<Bits>::digits == 64);
  return m;
}

// The sign bit when v has an odd number of set bits, else 0. (The builtin expands inline even
// without a popcount instruction, where a popcount becomes a library call.)
[[gnu::always_inline]] constexpr Bits sign_if_odd(Bits v) {
  return static_cast<Bits>(__builtin_parityll(v)) << 63;
}

// The swap count as defined, summed bit by bit; only for checking reorder_mask.
constexpr unsigned swap_count(Bits j, Bits k) {
  unsigned c = 0;
  for (unsigned q = 0; q < std::numeric_limits<Bits>::digits; ++q)
    if ((k >> q & 1) != 0) c += static_cast<unsigned>(std::popcount(j >> q >> 1));
  return c;
}

constexpr bool reorder_mask_matches_swap_count() {
  // Every pair of blades over 6 generators, and the same moved up to the top generators.
  constexpr unsigned kLowBits = 6;
  constexpr unsigned kTopShift = kMaxGenerators - kLowBits;
  for (Bits j = 0; j < (Bits{1} << kLowBits); ++j) {
    for (Bits k = 0; k < (Bits{1} << kLowBits); ++k) {
      for (const unsigned shift : {0u, kTopShift}) {
        const Bits jj = j << shift | (j & 1);
        const Bits kk = k << shift | (k >> 1 & 1);
        if ((sign_if_odd(kk & reorder_mask(jj)) != 0) != (swap_count(jj, kk) % 2 != 0))
          return false;
      }
    }
  }
  return true;
}
static_assert(reorder_mask_matches_swap_count());

// v with its sign flipped when `sign` is the sign bit: exactly v × (−1.0), for every v.
[[gnu::always_inline]] inline double with_sign(double v, Bits sign) {
  return std::bit_cast<double>(std::bit_cast<Bits>(v) ^ sign);
}

// A coefficient takes part in the product unless it compares equal to zero. ±0.0 are the only
// doubles whose bits are all zero below the sign; a NaN takes part.
[[gnu::always_inline]] constexpr bool takes_part(double v) {
  return (std::bit_cast<Bits>(v) << 1) != 0;
}
static_assert(!takes_part(+0.0) && !takes_part(-0.0));
static_assert(takes_part(std::numeric_limits<double>::quiet_NaN()));
static_assert(takes_part(std::numeric_limits<double>::denorm_min()));
static_assert(takes_part(-std::numeric_limits<double>::denorm_min()));
static_assert(takes_part(-std::numeric_limits<double>::infinity()));

// ---------------------------------------------------------------------------------------------
// Metric factors.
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

// Algebras up to eight generators may also tabulate the signed factor of every pair of blades
// (dim^2 doubles, at most 512 KiB, which a core's second-level cache still holds): from two
// generators, where a result fills whole blocks.
inline constexpr std::size_t kMinFactorGenerators = detail::kMinTabulatedGenerators;
inline constexpr std::size_t kMaxFactorGenerators = detail::kMaxTabulatedGenerators;
static_assert(kMaxFactorGenerators <= kTableBits);
// The result coefficients a tabulated product keeps in registers at a time: 8 four-lane sums, half
// of the AVX2 registers.
inline constexpr std::size_t kFactorChunk = 32;
// Tabulating costs about as much as a few products, so batches of fewer pairs do without.
inline constexpr std::size_t kFactorTablePairs = 32;

// The table as the rows read it.
struct Metric {
  const double* table;    // the factor of every blade of the low generators, from +1.0
  Bits table_mask;        // the table's size - 1
  const double* squares;  // signature[m] as doubles
  const double*
      factors;  // the signed factors of every blade pair (Plan::tabulate_factors), or null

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

// What one call shares among its pairs: the size and the metric table.
class Plan {
 public:
  // Reads every signature entry once, unless there are too many generators: then nothing is read
  // and every pair fails.
  // With `factor_table`, a small algebra also gets its table of signed factors.
  explicit Plan(std::span<const std::int8_t> signature, bool factor_table = false)
      : generators_(signature.size()) {
    if (refused()) return;
    for (std::size_t m = 0; m < generators_; ++m)
      squares_[m] = static_cast<double>(at(signature, m));
    const std::size_t table_generators = std::min<std::size_t>(generators_, kTableBits);
    table_.resize(std::size_t{1} << table_generators);
    table_[0] = kOne;
    // The blades whose top generator is g_m are those below 2^m with g_m added last.
    for (std::size_t m = 0; m < table_generators; ++m) {
      const std::size_t top = std::size_t{1} << m;
      for (std::size_t below = 0; below < top; ++below)
        table_[top + below] = table_[below] * squares_[m];
    }
    if (factor_table && generators_ >= kMinFactorGenerators && generators_ <= kMaxFactorGenerators)
      tabulate_factors();
  }

  bool refused() const noexcept { return generators_ > kMaxGenerators; }
  Bits dim() const noexcept { return Bits{1} << generators_; }
  bool beyond_table() const noexcept { return generators_ > kTableBits; }
  Metric metric() const noexcept {
    return {table_.data(), table_.size() - 1, squares_.data(),
            factors_.empty() ? nullptr : factors_.data()};
  }

 private:
  // The factor a term of row J adding into result coefficient i uses: the reordering sign of
  // (J, K = J xor i) flipped into the metric factor of J & K. The result is read in chunks of
  // kFactorChunk coefficients (all of it when smaller), each chunk's rows in turn, so the table is
  // laid out the same way: chunk, then row, then coefficient within the chunk.
  void tabulate_factors() {
    const Bits n = dim();
    const Bits width = std::min<Bits>(n, kFactorChunk);
    factors_.resize(n * n);
    for (Bits j = 0; j < n; ++j) {
      const Bits mask = reorder_mask(j);
      for (Bits i = 0; i < n; ++i) {
        const Bits k = i ^ j;
        factors_[(i - i % width) * n + j * width + i % width] =
            with_sign(table_[j & k], sign_if_odd(k & mask));
      }
    }
  }

  std::size_t generators_;
  std::array<double, kMaxGenerators> squares_{};
  std::vector<double> table_;
  std::vector<double> factors_;  // empty unless tabulated
};

// ---------------------------------------------------------------------------------------------
// Reading the operands, a coefficient or a block of four at a time.

// (Vector casts below reinterpret bits, like std::bit_cast, which cannot be used here: a vector
// returned by value takes a different ABI in the portable and the AVX2 builds.)
typedef double V4 __attribute__((vector_size(4 * sizeof(double))));
typedef std::uint64_t U4 __attribute__((vector_size(4 * sizeof(std::uint64_t))));
inline constexpr std::size_t kLanes = 4;
inline constexpr Bits kLaneBits = kLanes - 1;

// The two operations where NaNs can meet: `left × right` with the left factor (s × x) and `left +
// right` with the coefficient's running sum on the left. Where both operands are NaN the hardware
// passes on one of them by the instruction's operand order, which the compiler picks freely and
// differently in each loop, so a result's NaN would depend on the route its pair took (and so on
// its batch). With kNaNs, the left NaN always wins; it is already quiet, a product or a sum. A
// single NaN operand, and every other value, gives the plain operation's bits.
template <bool kNaNs>
[[gnu::always_inline]] inline double times(double left, double right) {
  const double plain = left * right;
  if constexpr (kNaNs) return left != left ? left : plain;
  return plain;
}
template <bool kNaNs>
[[gnu::always_inline]] inline double plus(double left, double right) {
  const double plain = left + right;
  if constexpr (kNaNs) return left != left ? left : plain;
  return plain;
}
// (The vector forms write through a reference, as load_block does.)
template <bool kNaNs>
[[gnu::always_inline]] inline void times(V4& out, const V4& left, const V4& right) {
  const V4 plain = left * right;
  if constexpr (kNaNs) {
    out = left != left ? left : plain;
  } else {
    out = plain;
  }
}
template <bool kNaNs>
[[gnu::always_inline]] inline void add_to(V4& sum, const V4& term) {
  const V4 plain = sum + term;
  if constexpr (kNaNs) {
    sum = sum != sum ? sum : plain;
  } else {
    sum = plain;
  }
}

// The block v[i, i + 4), checked at its last index: its reads then need no check of their own and
// load as one vector.
[[gnu::always_inline]] inline std::span<const double> block_at(std::span<const double> v,
                                                               std::size_t i) {
  static_cast<void>(at(v, i + (kLanes - 1)));
  return v.subspan(i, kLanes);
}

// (Filled through a reference, for the same reason as above.)
[[gnu::always_inline]] inline void load_block(V4& y, std::span<const double> v, std::size_t i) {
  const std::span<const double> block = block_at(v, i);
  y = V4{at(block, 0), at(block, 1), at(block, 2), at(block, 3)};
}

// The index of the first coefficient of v[from, to) that takes part, or `to`; zero runs are passed
// over a block at a time by the bits below the sign.
[[gnu::always_inline]] inline std::size_t next_taking_part(std::span<const double> v,
                                                           std::size_t from, std::size_t to) {
  for (; to - from >= kLanes; from += kLanes) {
    const std::span<const double> block = block_at(v, from);
    const Bits bits = std::bit_cast<Bits>(at(block, 0)) | std::bit_cast<Bits>(at(block, 1)) |
                      std::bit_cast<Bits>(at(block, 2)) | std::bit_cast<Bits>(at(block, 3));
    if ((bits << 1) != 0) break;
  }
  while (from < to && !takes_part(at(v, from))) ++from;
  return from;
}

// ---------------------------------------------------------------------------------------------
// Rows.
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

// A listed term costs about as much as this many coefficients of a row over blocks.
inline constexpr std::size_t kListedTermCost = 8;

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
  constexpr U4 kTableLanes = {0, kLow & 1, kLow & 2, kLow & 3};   // J & l
  constexpr U4 kOutLanes = {kLow, kLow ^ 1, kLow ^ 2, kLow ^ 3};  // lane l' takes lane J xor l'
  V4 y;
  load_block(y, b, base);
  const U4 taking_part = (U4)(y != V4{});  // all ones where y is not ±0.0 (NaN included)
  const Bits common = row.j & base;
  V4 factor;
  std::memcpy(&factor, metric.table + (common & metric.table_mask), sizeof factor);
  factor = __builtin_shuffle(factor, kTableLanes);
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
  placed = __builtin_shuffle(kept, kOutLanes);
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
  constexpr U4 kOutLanes = {kLow, kLow ^ 1, kLow ^ 2, kLow ^ 3};
  V4 y;
  load_block(y, b, base);
  y = __builtin_shuffle(y, kOutLanes);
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

// Rows over blocks: in registers for small algebras, by the factor table where the call made one
// (the computed factors need too many registers of their own to keep 32 sums), else through memory.
template <bool kNaNs, bool kBeyondTable>
[[gnu::always_inline]] inline void dense_rows(const Metric& metric, std::span<const double> a,
                                              std::span<const double> b, std::size_t first,
                                              double* out) {
  if constexpr (!kBeyondTable) {
    const bool tabulated = metric.factors != nullptr;
    switch (a.size()) {
      case kLanes:
        return tabulated ? register_rows<kNaNs, 1, true>(metric, a, b, first, out)
                         : register_rows<kNaNs, 1, false>(metric, a, b, first, out);
      case 2 * kLanes:
        return tabulated ? register_rows<kNaNs, 2, true>(metric, a, b, first, out)
                         : register_rows<kNaNs, 2, false>(metric, a, b, first, out);
      case 4 * kLanes:
        return tabulated ? register_rows<kNaNs, 4, true>(metric, a, b, first, out)
                         : register_rows<kNaNs, 4, false>(metric, a, b, first, out);
      case 8 * kLanes:
        if (tabulated) return register_rows<kNaNs, 8, true>(metric, a, b, first, out);
        break;
      default:
        break;
    }
    if (tabulated) return tabulated_rows<kNaNs>(metric, a, b, first, out);
  }
  block_rows<kNaNs, kBeyondTable>(metric, a, b, first, out);
}

// The rows of a pair from its first left coefficient that takes part; a and b hold exactly dim
// coefficients each.
template <bool kNaNs>
[[gnu::always_inline]] inline void multiply_rows(const Plan& plan, std::span<const double> a,
                                                 std::span<const double> b, std::size_t first,
                                                 double* out, bool right_lists) {
  const std::size_t dim = a.size();
  const Metric metric = plan.metric();
  // Fewer coefficients than a block always go by list (at most two of them).
  const bool blocks_fit = dim >= kLanes;
  static_assert(kLanes - 1 <= kListCapacity);
  if (right_lists || !blocks_fit) {
    Entry list[kListCapacity];
    const std::size_t limit = blocks_fit ? std::min(kListCapacity, dim / kListedTermCost) : dim;
    const std::size_t count = make_list(b, list, limit);
    if (count <= limit) {
      if (plan.beyond_table()) {
        list_rows<kNaNs, true>(metric, a, list, count, first, out);
      } else {
        list_rows<kNaNs, false>(metric, a, list, count, first, out);
      }
      return;
    }
  }
  if (plan.beyond_table()) {
    dense_rows<kNaNs, true>(metric, a, b, first, out);
  } else {
    dense_rows<kNaNs, false>(metric, a, b, first, out);
  }
}

// Whether any coefficient is a NaN. Without one, every NaN a product makes comes from an invalid
// operation (0 × ∞, ∞ − ∞) and is the default NaN, all with the same bits, so the order of NaN
// operands cannot show and the loops may leave it to the compiler. Only the algebras whose route
// can depend on the batch pay for the scan (detail::kMinTabulatedGenerators).
[[gnu::always_inline]] inline bool holds_nan(std::span<const double> v) {
  // No early exit: the loop stays a vector compare over the whole operand.
  unsigned nan = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double c = at(v, i);
    nan |= static_cast<unsigned>(c != c);
  }
  return nan != 0;
}

[[gnu::always_inline]] inline void multiply(const Plan& plan, std::span<const double> a,
                                            std::span<const double> b, std::size_t first,
                                            double* out, bool right_lists) {
  const std::size_t generators = static_cast<std::size_t>(std::countr_zero(a.size()));
  const bool tabulable = generators >= kMinFactorGenerators && generators <= kMaxFactorGenerators;
  if (tabulable && (holds_nan(a) || holds_nan(b))) {
    multiply_rows<true>(plan, a, b, first, out, right_lists);
  } else {
    multiply_rows<false>(plan, a, b, first, out, right_lists);
  }
}

void multiply_portable(const Plan& plan, std::span<const double> a, std::span<const double> b,
                       std::size_t first, double* out, bool right_lists) {
  multiply(plan, a, b, first, out, right_lists);
}

// The same loops with four-lane vectors in one register and a popcount instruction. No fused
// multiply-add is enabled: every product and sum still rounds on its own, lane by lane.
[[gnu::target("avx2,popcnt")]] void multiply_avx2(const Plan& plan, std::span<const double> a,
                                                  std::span<const double> b, std::size_t first,
                                                  double* out, bool right_lists) {
  multiply(plan, a, b, first, out, right_lists);
}

detail::Isa best_isa() noexcept {
  static const detail::Isa best =
      detail::supported(detail::Isa::avx2) ? detail::Isa::avx2 : detail::Isa::portable;
  return best;
}

// The product of one pair.
std::vector<double> product(const Plan& plan, std::span<const double> a, std::span<const double> b,
                            detail::Route route) {
  if (plan.refused()) fail_capacity();
  const Bits dim = plan.dim();
  std::vector<double> out(dim);  // +0.0 everywhere; the pair's one allocation

  // The defined order reads a's blades ascending and, at each one that takes part, b's in full. A
  // read has no effect but its failure, and a failure discards the pair, so the failure that order
  // reaches is decided here, before any term: b's at the first left coefficient taking part, else
  // a's once its present coefficients are done.
  const std::size_t present = std::min<std::size_t>(a.size(), dim);
  const std::size_t first = next_taking_part(a, 0, present);
  if (first < present && b.size() < dim) static_cast<void>(at(b, b.size()));
  if (a.size() < dim) static_cast<void>(at(a, a.size()));
  if (first == dim) return out;  // every left coefficient is ±0.0: b is never read

  const auto a_used = a.first(dim);
  const auto b_used = b.first(dim);
  if (route.isa == detail::Isa::avx2) {
    multiply_avx2(plan, a_used, b_used, first, out.data(), route.right_lists);
  } else {
    multiply_portable(plan, a_used, b_used, first, out.data(), route.right_lists);
  }
  return out;
}

}  // namespace

namespace detail {

bool supported(Isa isa) noexcept {
  switch (isa) {
    case Isa::portable:
      return true;
    case Isa::avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  }
  return false;
}

std::vector<double> geometric_product_via(Route route, std::span<const double> a,
                                          std::span<const double> b,
                                          std::span<const std::int8_t> signature) {
  return product(Plan(signature, route.factor_table), a, b, route);
}

std::vector<std::vector<double>> geometric_product_n_via(Route route, const Batch& a,
                                                         const Batch& b,
                                                         const Signature& signature) {
  // The plan is shared read-only by every pair; with no pairs there is nothing to plan.
  std::optional<Plan> plan;
  if (!a.empty() && !b.empty())
    plan.emplace(signature,
                 route.factor_table && std::min(a.size(), b.size()) >= kFactorTablePairs);
  // A dense pair is dim^2 terms of two products and a sum; sparse pairs cost less, but the
  // grain only has to keep tiny products from being handed out one by one.
  const std::size_t generators = signature.size();
  constexpr std::size_t kTermOperations = 3;
  const Grain grain{2 * generators < std::bit_width(Grain::kLeafWork)
                        ? kTermOperations << (2 * generators)
                        : Grain::kLeafWork};
  return parallel_zip_map(
      a, b,
      [&plan, route](std::span<const double> left, std::span<const double> right) {
        return product(*plan, left, right, route);
      },
      grain);
}

}  // namespace detail

std::vector<double> geometric_product(std::span<const double> a, std::span<const double> b,
                                      std::span<const std::int8_t> signature) {
  return product(Plan(signature), a, b, {best_isa(), true});
}

std::vector<std::vector<double>> geometric_product_n(const Batch& a, const Batch& b,
                                                     const Signature& signature) {
  return detail::geometric_product_n_via({best_isa(), true, true}, a, b, signature);
}

}  // namespace qor::clifford
