#include "kernels/clifford/compact.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernels/clifford/blade.hpp"
#include "kernels/clifford/clifford.hpp"
#include "kernels/clifford/compact_lanes.hpp"
#include "kernels/clifford/compiled.hpp"
#include "kernels/clifford/engines.hpp"
#include "kernels/clifford/lanes.hpp"
#include "kernels/simd/route.hpp"
#include "runtime/failure.hpp"

namespace qor::clifford::compact {
namespace {

using detail::reorder_mask;
using detail::sign_if_odd;
using detail::takes_part;
using detail::with_sign;

// Positions are 32-bit in the plans; a set of more blades than that is no compact set.
constexpr std::size_t kMaxSetSize = std::numeric_limits<std::uint32_t>::max() - 1;

// A blade set's position of every blade; refuses a blade past the generators and a repeated one.
std::unordered_map<Bits, std::uint32_t> positions(std::span<const Bits> set, std::size_t generators,
                                                  const char* which) {
  if (set.size() > kMaxSetSize) fail(std::string(which) + " blade set is too large");
  std::unordered_map<Bits, std::uint32_t> where;
  where.reserve(set.size());
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (generators < 64 && (set[i] >> generators) != 0)
      fail(std::string(which) + " blade set holds a blade past the algebra's generators");
    if (!where.emplace(set[i], static_cast<std::uint32_t>(i)).second)
      fail(std::string(which) + " blade set holds a blade twice");
  }
  return where;
}

std::vector<double> squares_of(std::span<const std::int8_t> signature) {
  if (signature.size() > kMaxGenerators) fail_capacity();
  std::vector<double> squares(signature.size());
  for (std::size_t m = 0; m < signature.size(); ++m) squares[m] = static_cast<double>(signature[m]);
  return squares;
}

std::vector<bool> reverse_flips_of(std::span<const Bits> set) {
  std::vector<bool> flip(set.size());
  for (std::size_t i = 0; i < set.size(); ++i)
    flip[i] = reverse_flips(static_cast<unsigned>(std::popcount(set[i])));
  return flip;
}

template <class T>
bool holds_nan(const T* v, std::size_t n) noexcept {
  bool nan = false;
  for (std::size_t i = 0; i < n; ++i) nan |= v[i] != v[i];
  return nan;
}

// Whether lanes of `size` coefficients, laid out as apply_lanes takes them, hold a NaN.
bool lanes_hold_nan(const double* v, std::size_t size) noexcept {
  if (simd::chosen() == simd::Route::avx2) return lane_loops::blocks_hold_nan_avx2(v, size);
  return lane_loops::blocks_hold_nan(v, size);
}

// The float32 forms of the term loop's operations (blade.hpp and lanes.hpp hold the double ones):
// a coefficient of ±0.0 takes no part, a sign flip is the sign bit, and where two NaNs meet the
// left one passes on.
[[gnu::always_inline]] inline bool takes_part32(float v) {
  return (std::bit_cast<std::uint32_t>(v) << 1) != 0;
}
constexpr std::uint32_t kSignBit32 = std::uint32_t{1} << 31;
[[gnu::always_inline]] inline float with_sign32(float v, bool flip) {
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) ^ (flip ? kSignBit32 : 0));
}
template <bool kNaNs>
[[gnu::always_inline]] inline float times32(float left, float right) {
  const float plain = left * right;
  if constexpr (kNaNs) return left != left ? left : plain;
  return plain;
}
template <bool kNaNs>
[[gnu::always_inline]] inline float plus32(float left, float right) {
  const float plain = left + right;
  if constexpr (kNaNs) return left != left ? left : plain;
  return plain;
}

}  // namespace

namespace {

// Whether e_J e_K == −e_K e_J: swapping the blades passes each generator of one past each of the
// other, |J| |K| transpositions, less the |J & K| that pass themselves.
bool anticommutes(Bits j, Bits k) noexcept {
  return ((std::popcount(j) * std::popcount(k) - std::popcount(j & k)) & 1) != 0;
}

// The sign bit of e_X ∧ e_~X = ±I, the right complement's sign of X.
Bits complement_sign(Bits x, Bits whole) noexcept {
  return sign_if_odd((whole & ~x) & reorder_mask(x));
}

}  // namespace

bool keeps(Operation op, Bits j, Bits k, Bits whole) noexcept {
  switch (op) {
    case Operation::geometric:
      return true;
    case Operation::outer:
      return (j & k) == 0;
    case Operation::left_contraction:
      return (j & ~k) == 0;
    case Operation::right_contraction:
      return (k & ~j) == 0;
    case Operation::scalar:
      return j == k;
    case Operation::inner:
      return (j & ~k) == 0 || (k & ~j) == 0;
    case Operation::commutator:
      return anticommutes(j, k);
    case Operation::anticommutator:
      return !anticommutes(j, k);
    case Operation::regressive:
      return (j | k) == whole;
  }
  return false;
}

double term_factor(Operation op, std::span<const double> squares, Bits j, Bits k,
                   Bits whole) noexcept {
  if (op != Operation::regressive) return term_factor(squares, j, k);
  // dual(e_J) ∧ dual(e_K) = c_J c_K r(~J, ~K) e_~(J&K), and undual(e_~M) = c_M e_M with M = J & K.
  const Bits nj = whole & ~j, nk = whole & ~k;
  const Bits sign = complement_sign(j, whole) ^ complement_sign(k, whole) ^
                    sign_if_odd(nk & reorder_mask(nj)) ^ complement_sign(j & k, whole);
  return with_sign(detail::kOne, sign);
}

double term_factor(std::span<const double> squares, Bits j, Bits k) noexcept {
  // From +1.0 through the squares of the shared generators in increasing m, then the reordering
  // sign flipped in: the same bits as starting from ±1.0 (round to nearest is symmetric in sign,
  // and the factor never overflows, underflows or becomes NaN), and the dense product's factor.
  double f = detail::kOne;
  for (Bits common = j & k; common != 0; common &= common - 1)
    f = f * squares[static_cast<std::size_t>(std::countr_zero(common))];
  return with_sign(f, sign_if_odd(k & reorder_mask(j)));
}

Product::Product(std::span<const std::int8_t> signature, std::span<const Bits> a,
                 std::span<const Bits> b, std::span<const Bits> out, Operation op,
                 std::optional<Engine> forced, Code code)
    : a_size_(a.size()), b_size_(b.size()), out_size_(out.size()) {
  const std::vector<double> squares = squares_of(signature);
  const std::size_t n = signature.size();
  const Bits every = whole_blade(n);
  static_cast<void>(positions(a, n, "the left"));
  static_cast<void>(positions(b, n, "the right"));
  const auto out_at = positions(out, n, "the output");
  // Rows in ascending left blade, whatever the set's own order; then each output coefficient's
  // terms gathered in that order (a stable sort by output).
  std::vector<std::uint32_t> order(a.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t x, std::uint32_t y) { return a[x] < a[y]; });
  std::vector<std::pair<std::uint32_t, Term>> placed;
  for (const std::uint32_t ia : order) {
    const Bits j = a[ia];
    for (std::size_t ib = 0; ib < b.size(); ++ib) {
      const Bits k = b[ib];
      if (!keeps(op, j, k, every)) continue;
      const auto found = out_at.find(reaches(op, j, k));
      if (found == out_at.end()) continue;
      placed.push_back(
          {found->second,
           {term_factor(op, squares, j, k, every), ia, static_cast<std::uint32_t>(ib)}});
    }
    if (placed.size() > std::numeric_limits<std::uint32_t>::max()) fail("too many terms");
  }
  std::stable_sort(placed.begin(), placed.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  starts_.assign(out.size() + 1, 0);
  terms_.reserve(placed.size());
  for (const auto& [o, term] : placed) {
    terms_.push_back(term);
    ++starts_[o + 1];
  }
  // The float32 factors: from +1.0f through the shared generators' squares in increasing m, then
  // the sign, as term_factor makes the double; the regressive factor is ±1.0f.
  factors32_.reserve(terms_.size());
  for (const Term& term : terms_) {
    if (op == Operation::regressive) {
      factors32_.push_back(static_cast<float>(term.factor));
      continue;
    }
    const Bits j = a[term.a], k = b[term.b];
    float f = 1.0f;
    for (Bits common = j & k; common != 0; common &= common - 1)
      f = f * static_cast<float>(signature[static_cast<std::size_t>(std::countr_zero(common))]);
    factors32_.push_back(with_sign32(f, sign_if_odd(k & reorder_mask(j)) != 0));
  }
  for (std::size_t o = 0; o < out.size(); ++o) starts_[o + 1] += starts_[o];
  const Work work = {.generators = n,
                     .compact = true,
                     .geometric = op == Operation::geometric,
                     .terms = terms_.size(),
                     .unit_factors = CompiledTerms::compilable(terms_),
                     .largest_set = std::max({a.size(), b.size(), out.size()})};
  // A forced engine that cannot serve leaves the choice to choose_engine; the compiled engine's
  // single products and refused rows take the engine chosen without it (the term list where it
  // was forced).
  Work others = work;
  others.unit_factors = false;
  const bool forced_serves = forced && (*forced != Engine::dense || dense_rows_serve(work)) &&
                             (*forced != Engine::compiled || compiled_serves(work));
  const Engine engine = forced_serves ? *forced : choose_engine(work);
  const Engine rest =
      engine != Engine::compiled ? engine : (forced_serves ? Engine::terms : choose_engine(others));
  if (engine == Engine::compiled) {
    if (code == Code::map)
      compiled_ = CompiledTerms::make(terms_, starts_, a_size_, b_size_);
    else
      deferred_ = true;
  }
  if (rest == Engine::dense) {
    dense_ = std::make_shared<const Plan>(signature, kDenseRoutePairs);
    a_blades_.assign(a.begin(), a.end());
    b_blades_.assign(b.begin(), b.end());
    out_blades_.assign(out.begin(), out.end());
    const auto whole = [&](std::span<const Bits> set) {
      for (std::size_t i = 0; i < set.size(); ++i)
        if (set[i] != i) return false;
      return set.size() == (std::size_t{1} << n);
    };
    a_whole_ = whole(a);
    b_whole_ = whole(b);
    out_whole_ = whole(out);
  }
}

void Product::apply(const double* a, const double* b, double* out) const noexcept {
  // Past the algebras where the dense kernel fixes which of two NaNs passes on (it passes the left
  // one, as the listed terms do), an operand with a NaN takes the listed terms; without one, every
  // NaN is the one arithmetic makes, whose bits are the same whichever operand passes it on.
  const bool dense = dense_ && (nan_order_fixed(dense_->generators()) ||
                                !(holds_nan(a, a_size_) || holds_nan(b, b_size_)));
  if (dense) {
    // The zero-extended operands: a missing blade is +0.0, which the kernel skips as the listed
    // terms do; a blade of the result outside the output set is dropped.
    // A set that is the dense layout is its own zero-extension.
    constexpr std::size_t kMost = std::size_t{1} << kMaxDenseRouteGenerators;
    double da[kMost], db[kMost], dout[kMost];
    const std::size_t dim = dense_->dimension();
    const double* pa = a;
    const double* pb = b;
    if (!a_whole_) {
      std::fill(da, da + dim, +0.0);
      for (std::size_t i = 0; i < a_size_; ++i) da[a_blades_[i]] = a[i];
      pa = da;
    }
    if (!b_whole_) {
      std::fill(db, db + dim, +0.0);
      for (std::size_t i = 0; i < b_size_; ++i) db[b_blades_[i]] = b[i];
      pb = db;
    }
    dense_->product({pa, dim}, {pb, dim}, {out_whole_ ? out : dout, dim});
    if (!out_whole_)
      for (std::size_t i = 0; i < out_size_; ++i) out[i] = dout[out_blades_[i]];
    return;
  }
  // Where two NaNs meet in a product or a sum the left one passes on, as in the dense kernel's
  // routes where they are fixed. Without a NaN operand every NaN is the one arithmetic makes, all
  // with the same bits, so the plain operations give the same result.
  if (holds_nan(a, a_size_) || holds_nan(b, b_size_)) {
    apply_terms<true>(a, b, out);
  } else {
    apply_terms<false>(a, b, out);
  }
}

namespace {

template <class T>
T* row_at(T* p, std::ptrdiff_t step, std::size_t r) noexcept {
  using Byte = std::conditional_t<std::is_const_v<T>, const char, char>;
  return reinterpret_cast<T*>(reinterpret_cast<Byte*>(p) + static_cast<std::ptrdiff_t>(r) * step);
}

}  // namespace

void Product::apply_rows(const double* a, const double* b, double* out, std::size_t rows,
                         std::ptrdiff_t a_step, std::ptrdiff_t b_step,
                         std::ptrdiff_t out_step) const noexcept {
  std::size_t r = 0;
  while (r < rows) {
    if (compiled_) {
      r += compiled_->run(row_at(a, a_step, r), row_at(b, b_step, r), row_at(out, out_step, r),
                          rows - r, a_step, b_step, out_step);
      if (r == rows) break;
    }
    // A row the code stopped at (an output not finite), from its untouched operands.
    apply(row_at(a, a_step, r), row_at(b, b_step, r), row_at(out, out_step, r));
    ++r;
  }
}

template <bool kNaNs>
void Product::apply_terms(const double* a, const double* b, double* out) const noexcept {
  const Term* const terms = terms_.data();
  for (std::size_t o = 0; o < out_size_; ++o) {
    double sum = +0.0;
    for (std::uint32_t i = starts_[o]; i < starts_[o + 1]; ++i) {
      const Term term = terms[i];
      const double x = a[term.a];
      const double y = b[term.b];
      const double t = detail::times<kNaNs>(term.factor * x, y);
      // A coefficient of ±0.0 on either side leaves its term out: the term becomes +0.0, which
      // leaves every sum unchanged, bit for bit (a sum from +0.0 is never −0.0, and a NaN stays the
      // same NaN).
      const Bits keep =
          Bits{0} - (static_cast<Bits>(takes_part(x)) & static_cast<Bits>(takes_part(y)));
      sum = detail::plus<kNaNs>(sum, std::bit_cast<double>(std::bit_cast<Bits>(t) & keep));
    }
    out[o] = sum;
  }
}

void Product::apply(const float* a, const float* b, float* out) const noexcept {
  // The dense route's terms are these terms in this order: float32 takes the list on every route.
  if (holds_nan(a, a_size_) || holds_nan(b, b_size_)) {
    apply_terms<true>(a, b, out);
  } else {
    apply_terms<false>(a, b, out);
  }
}

template <bool kNaNs>
void Product::apply_terms(const float* a, const float* b, float* out) const noexcept {
  const Term* const terms = terms_.data();
  const float* const factors = factors32_.data();
  for (std::size_t o = 0; o < out_size_; ++o) {
    float sum = +0.0f;
    for (std::uint32_t i = starts_[o]; i < starts_[o + 1]; ++i) {
      const Term term = terms[i];
      const float x = a[term.a];
      const float y = b[term.b];
      // As the double loop: a term with a ±0.0 coefficient is left out (it would add +0.0).
      if (!(takes_part32(x) && takes_part32(y))) continue;
      sum = plus32<kNaNs>(sum, times32<kNaNs>(factors[i] * x, y));
    }
    out[o] = sum;
  }
}

void Product::apply_lanes(const double* a, const double* b, double* out) const noexcept {
  if (dense_) {
    // The dense kernel takes one product at a time: each lane's operands in a row of their own
    // (sets of the dense route hold at most every blade).
    constexpr std::size_t kMost = std::size_t{1} << kMaxDenseRouteGenerators;
    double row_a[kMost], row_b[kMost], row_out[kMost];
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      for (std::size_t i = 0; i < a_size_; ++i) row_a[i] = a[kLanes * i + lane];
      for (std::size_t i = 0; i < b_size_; ++i) row_b[i] = b[kLanes * i + lane];
      apply(row_a, row_b, row_out);
      for (std::size_t i = 0; i < out_size_; ++i) out[kLanes * i + lane] = row_out[i];
    }
    return;
  }
  // A NaN in any lane takes the NaN-aware operations in every lane: they give the plain
  // operations' bits wherever no two NaNs meet.
  if (lanes_hold_nan(a, a_size_) || lanes_hold_nan(b, b_size_)) {
    apply_terms_lanes<true>(a, b, out);
  } else {
    apply_terms_lanes<false>(a, b, out);
  }
}

void Product::apply(const double* a, const double* b, double* out, bool nans) const noexcept {
  if (dense_) {
    apply(a, b, out);
  } else if (nans) {
    apply_terms<true>(a, b, out);
  } else {
    apply_terms<false>(a, b, out);
  }
}

void Product::apply_lanes(const double* a, const double* b, double* out, bool nans) const noexcept {
  if (dense_) {
    apply_lanes(a, b, out);
  } else if (nans) {
    apply_terms_lanes<true>(a, b, out);
  } else {
    apply_terms_lanes<false>(a, b, out);
  }
}

template <bool kNaNs>
void Product::apply_terms_lanes(const double* a, const double* b, double* out) const noexcept {
  if (simd::chosen() == simd::Route::avx2) {
    lane_loops::terms_lanes_avx2<kNaNs>(terms_.data(), starts_.data(), out_size_, a, b, out);
  } else {
    lane_loops::terms_lanes<kNaNs>(terms_.data(), starts_.data(), out_size_, a, b, out);
  }
}

FixedProduct Product::fix_left(const double* v) const {
  FixedProduct f;
  f.left_ = true;
  f.nan_ = holds_nan(v, a_size_);
  f.other_size_ = b_size_;
  f.starts_.assign(out_size_ + 1, 0);
  for (std::size_t o = 0; o < out_size_; ++o) {
    for (std::uint32_t i = starts_[o]; i < starts_[o + 1]; ++i) {
      const Term& term = terms_[i];
      const double x = v[term.a];
      if (!takes_part(x)) continue;
      // factor × a[J], the left operand of each of this term's products.
      f.terms_.push_back({term.factor * x, 0.0, term.b});
    }
    f.starts_[o + 1] = static_cast<std::uint32_t>(f.terms_.size());
  }
  return f;
}

FixedProduct Product::fix_right(const double* v) const {
  FixedProduct f;
  f.left_ = false;
  f.nan_ = holds_nan(v, b_size_);
  f.other_size_ = a_size_;
  f.starts_.assign(out_size_ + 1, 0);
  for (std::size_t o = 0; o < out_size_; ++o) {
    for (std::uint32_t i = starts_[o]; i < starts_[o + 1]; ++i) {
      const Term& term = terms_[i];
      const double y = v[term.b];
      if (!takes_part(y)) continue;
      f.terms_.push_back({term.factor, y, term.a});
    }
    f.starts_[o + 1] = static_cast<std::uint32_t>(f.terms_.size());
  }
  return f;
}

namespace {

// The lane loops of a fixed operand on the process's route.
template <bool kNaNs, bool kLeft, class Fixed>
void fixed_lanes_best(const Fixed* terms, const std::uint32_t* starts, std::size_t out_size,
                      const double* v, double* out) {
  if (simd::chosen() == simd::Route::avx2) {
    lane_loops::fixed_lanes_avx2<kNaNs, kLeft>(terms, starts, out_size, v, out);
  } else {
    lane_loops::fixed_lanes<kNaNs, kLeft>(terms, starts, out_size, v, out);
  }
}

}  // namespace

void FixedProduct::apply_lanes(const double* v, double* out) const noexcept {
  // As in Product::apply_lanes: a NaN in either operand takes the NaN-aware operations.
  apply_lanes(v, out, nan_ || lanes_hold_nan(v, other_size_));
}

void FixedProduct::apply_lanes(const double* v, double* out, bool nans) const noexcept {
  const std::size_t out_size = starts_.size() - 1;
  if (left_) {
    if (nans) {
      fixed_lanes_best<true, true>(terms_.data(), starts_.data(), out_size, v, out);
    } else {
      fixed_lanes_best<false, true>(terms_.data(), starts_.data(), out_size, v, out);
    }
  } else if (nans) {
    fixed_lanes_best<true, false>(terms_.data(), starts_.data(), out_size, v, out);
  } else {
    fixed_lanes_best<false, false>(terms_.data(), starts_.data(), out_size, v, out);
  }
}

std::vector<Bits> closure(std::span<const Bits> a, std::span<const Bits> b, Operation op,
                          std::size_t generators) {
  const Bits whole = whole_blade(generators);
  std::vector<Bits> reached;
  for (const Bits j : a)
    for (const Bits k : b)
      if (keeps(op, j, k, whole)) reached.push_back(reaches(op, j, k));
  std::sort(reached.begin(), reached.end());
  reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
  return reached;
}

Selection::Selection(std::span<const Bits> in, std::span<const Bits> out,
                     const std::vector<bool>& flip)
    : Selection(in, out, out, flip, Code::map) {}

Selection::Selection(std::span<const Bits> in, std::span<const Bits> out,
                     std::span<const Bits> from, const std::vector<bool>& flip)
    : Selection(in, out, from, flip, Code::map) {}

Selection::Selection(std::span<const Bits> in, std::span<const Bits> out,
                     std::span<const Bits> from, const std::vector<bool>& flip, Code code)
    : in_size_(in.size()), source_(out.size()), sign_(out.size()) {
  if (flip.size() != out.size() || from.size() != out.size())
    fail("a selection needs one source and one sign per output blade");
  const auto in_at = positions(in, 64, "the input");
  static_cast<void>(positions(out, 64, "the output"));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto found = in_at.find(from[i]);
    source_[i] = found == in_at.end() ? kAbsent : found->second;
    sign_[i] = flip[i] ? detail::kSignBit : 0;
  }
  static_assert(kAbsent == CompiledSelection::kAbsent);
  if (code == Code::map) compiled_ = CompiledSelection::make(source_, sign_);
}

void Selection::apply_rows(const double* in, double* out, std::size_t rows, std::ptrdiff_t in_step,
                           std::ptrdiff_t out_step) const noexcept {
  if (compiled_) {
    compiled_->run(in, out, rows, in_step, out_step);
    return;
  }
  for (std::size_t r = 0; r < rows; ++r) apply(row_at(in, in_step, r), row_at(out, out_step, r));
}

std::optional<std::size_t> Selection::window() const noexcept {
  if (source_.empty() || source_[0] == kAbsent) return std::nullopt;
  for (std::size_t i = 0; i < source_.size(); ++i)
    if (source_[i] != source_[0] + i || sign_[i] != 0) return std::nullopt;
  return source_[0];
}

void Selection::apply(const double* in, double* out) const noexcept {
  for (std::size_t i = 0; i < source_.size(); ++i) {
    // A blade the input lacks is a zero coefficient, +0.0 (negated or not: it is no term's value).
    out[i] = source_[i] == kAbsent ? +0.0 : with_sign(in[source_[i]], sign_[i]);
  }
}

void Selection::apply(const float* in, float* out) const noexcept {
  for (std::size_t i = 0; i < source_.size(); ++i)
    out[i] = source_[i] == kAbsent ? +0.0f : with_sign32(in[source_[i]], sign_[i] != 0);
}

void Selection::apply_lanes(const double* in, double* out) const noexcept {
  for (std::size_t i = 0; i < source_.size(); ++i) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      out[kLanes * i + lane] =
          source_[i] == kAbsent ? +0.0 : with_sign(in[kLanes * source_[i] + lane], sign_[i]);
    }
  }
}

const char* complement_refusal(Complement kind, std::span<const std::int8_t> signature) noexcept {
  if (kind != Complement::polarity) return nullptr;
  // I² is ± the product of the squares: 0 with a null generator, ±1 exactly when each is ±1.
  bool null = false, unit = true;
  for (const std::int8_t s : signature) {
    null = null || s == 0;
    unit = unit && (s == 1 || s == -1);
  }
  if (null)
    return "the pseudoscalar of a degenerate algebra (a generator squares to 0) has no inverse";
  if (!unit)
    return "polarity needs every generator to square to +1 or -1 (I squared is then +1 or -1)";
  return nullptr;
}

bool complement_flips(Complement kind, std::span<const std::int8_t> signature, Bits out) {
  const Bits whole = whole_blade(signature.size());
  const Bits from = whole & ~out;
  switch (kind) {
    case Complement::dual:
      // out = dual(e_from) = c_from e_out.
      return complement_sign(from, whole) != 0;
    case Complement::undual:
      // out = undual(e_from) = c_out e_out, as dual(c_out e_out) = c_out² e_from.
      return complement_sign(out, whole) != 0;
    case Complement::polarity: {
      // e_from I⁻¹ = (e_from I) / I², with I² = ±1: the term factor of from · whole times I².
      const std::vector<double> squares = squares_of(signature);
      if (const char* refused = complement_refusal(kind, signature)) fail(refused);
      const double i_squared = term_factor(squares, whole, whole);
      return std::signbit(term_factor(squares, from, whole) * i_squared);
    }
  }
  return false;
}

Selection complement(Complement kind, std::span<const std::int8_t> signature,
                     std::span<const Bits> in, std::span<const Bits> out) {
  const Bits whole = whole_blade(signature.size());
  static_cast<void>(positions(in, signature.size(), "the input"));
  static_cast<void>(positions(out, signature.size(), "the output"));
  std::vector<Bits> from(out.size());
  std::vector<bool> flip(out.size());
  // A degenerate polarity is refused even with no blade to write.
  static_cast<void>(complement_flips(kind, signature, 0));
  for (std::size_t i = 0; i < out.size(); ++i) {
    from[i] = whole & ~out[i];
    flip[i] = complement_flips(kind, signature, out[i]);
  }
  return Selection(in, out, from, flip);
}

std::vector<Bits> complement_closure(std::span<const Bits> in, std::size_t generators) {
  const Bits whole = whole_blade(generators);
  std::vector<Bits> reached;
  reached.reserve(in.size());
  for (const Bits j : in) reached.push_back(whole & ~j);
  std::sort(reached.begin(), reached.end());
  reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
  return reached;
}

Sum::Sum(std::span<const Bits> a, std::span<const Bits> b, std::span<const Bits> out, bool subtract)
    : a_size_(a.size()),
      b_size_(b.size()),
      subtract_(subtract),
      from_a_(out.size()),
      from_b_(out.size()) {
  const auto a_at = positions(a, 64, "the left");
  const auto b_at = positions(b, 64, "the right");
  static_cast<void>(positions(out, 64, "the output"));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto x = a_at.find(out[i]);
    const auto y = b_at.find(out[i]);
    from_a_[i] = x == a_at.end() ? kAbsent : x->second;
    from_b_[i] = y == b_at.end() ? kAbsent : y->second;
  }
}

namespace {

// One coefficient of a Sum: x + y or x − y, x's own NaN (quieted) where x is one, else y's own
// NaN (quieted, its sign kept) where y is one. The NaN is chosen here, not left to the
// subtraction: a compiler may build x − y as x + (−y), which would flip y's sign.
template <class T>
[[gnu::always_inline]] inline T sum_of(T x, T y, bool subtract) noexcept {
  const T plain = subtract ? x - y : x + y;
  if (x != x) return x + x;
  if (y != y) return y + y;
  return plain;
}

}  // namespace

void Sum::apply(const double* a, const double* b, double* out) const noexcept {
  for (std::size_t i = 0; i < from_a_.size(); ++i) {
    const double x = from_a_[i] == kAbsent ? +0.0 : a[from_a_[i]];
    const double y = from_b_[i] == kAbsent ? +0.0 : b[from_b_[i]];
    out[i] = sum_of(x, y, subtract_);
  }
}

void Sum::apply(const float* a, const float* b, float* out) const noexcept {
  for (std::size_t i = 0; i < from_a_.size(); ++i) {
    const float x = from_a_[i] == kAbsent ? +0.0f : a[from_a_[i]];
    const float y = from_b_[i] == kAbsent ? +0.0f : b[from_b_[i]];
    out[i] = sum_of(x, y, subtract_);
  }
}

void Sum::apply_lanes(const double* a, const double* b, double* out) const noexcept {
  for (std::size_t i = 0; i < from_a_.size(); ++i) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const double x = from_a_[i] == kAbsent ? +0.0 : a[kLanes * from_a_[i] + lane];
      const double y = from_b_[i] == kAbsent ? +0.0 : b[kLanes * from_b_[i] + lane];
      out[kLanes * i + lane] = sum_of(x, y, subtract_);
    }
  }
}

namespace {

std::vector<Bits> sandwich_middle(std::span<const Bits> m, std::span<const Bits> x) {
  return closure(m, x, Operation::geometric, kMaxGenerators);
}

}  // namespace

Sandwich::Sandwich(std::span<const std::int8_t> signature, std::span<const Bits> m,
                   std::span<const Bits> x, std::span<const Bits> out)
    : first_(signature, m, x, sandwich_middle(m, x), Operation::geometric),
      reverse_(m, m, m, reverse_flips_of(m), Selection::Code::none),
      second_(signature, sandwich_middle(m, x), m, out, Operation::geometric, std::nullopt,
              Product::Code::defer) {
  // Of the code the parts could map, only the first product's and the second's on m with the
  // reverse's signs run (apply_rows); the second's own and the reverse's are never made.
  if (!first_.compiled_ || !second_.deferred_) return;
  const std::vector<bool> flips = reverse_flips_of(m);
  std::vector<Term> terms = second_.terms_;
  for (Term& term : terms)
    if (flips[term.b]) term.factor = -term.factor;
  second_reversed_ = CompiledTerms::make(terms, second_.starts_, second_.a_size_, second_.b_size_);
}

void Sandwich::apply_rows(const double* m, const double* x, double* out, std::size_t rows,
                          std::ptrdiff_t m_step, std::ptrdiff_t x_step, std::ptrdiff_t out_step,
                          double* scratch) const noexcept {
  if (!compiled()) {
    for (std::size_t r = 0; r < rows; ++r)
      apply(row_at(m, m_step, r), row_at(x, x_step, r), row_at(out, out_step, r), scratch);
    return;
  }
  // The intermediates of a block of rows, on the stack (a compiled set holds at most
  // kMaxCompiledCoefficients).
  constexpr std::size_t kBlock = 64;
  double middle[kBlock * kMaxCompiledCoefficients];
  const std::size_t width = first_.out_size();
  const auto middle_step = static_cast<std::ptrdiff_t>(width * sizeof(double));
  std::size_t r = 0;
  while (r < rows) {
    const std::size_t block = std::min(kBlock, rows - r);
    const double* const mr = row_at(m, m_step, r);
    const std::size_t first =
        first_.compiled_->run(mr, row_at(x, x_step, r), middle, block, m_step, x_step, middle_step);
    const std::size_t done = second_reversed_->run(middle, mr, row_at(out, out_step, r), first,
                                                   middle_step, m_step, out_step);
    r += done;
    if (done < block) {
      // The row either code stopped at, from its untouched operands.
      apply(row_at(m, m_step, r), row_at(x, x_step, r), row_at(out, out_step, r), scratch);
      ++r;
    }
  }
}

void Sandwich::apply(const double* m, const double* x, double* out,
                     double* scratch) const noexcept {
  double* const middle = scratch;
  double* const reversed = scratch + first_.out_size();
  first_.apply(m, x, middle);
  reverse_.apply(m, reversed);
  second_.apply(middle, reversed, out);
}

void Sandwich::apply(const float* m, const float* x, float* out, float* scratch) const noexcept {
  float* const middle = scratch;
  float* const reversed = scratch + first_.out_size();
  first_.apply(m, x, middle);
  reverse_.apply(m, reversed);
  second_.apply(middle, reversed, out);
}

void Sandwich::apply_lanes(const double* m, const double* x, double* out,
                           double* scratch) const noexcept {
  double* const middle = scratch;
  double* const reversed = scratch + kLanes * first_.out_size();
  first_.apply_lanes(m, x, middle);
  reverse_.apply_lanes(m, reversed);
  second_.apply_lanes(middle, reversed, out);
}

namespace {

FixedProduct fixed_second(const Product& second, const Selection& reverse, const double* m) {
  std::vector<double> reversed(reverse.out_size());
  reverse.apply(m, reversed.data());
  return second.fix_right(reversed.data());
}

}  // namespace

FixedSandwich::FixedSandwich(const Sandwich& s, const double* m)
    : x_size_(s.x_size()),
      middle_size_(s.first_.out_size()),
      out_size_(s.out_size()),
      first_(s.first_.fix_left(m)),
      second_(fixed_second(s.second_, s.reverse_, m)) {}

void FixedSandwich::apply_lanes(const double* x, double* out, double* scratch) const noexcept {
  // Without a NaN in m or x, every NaN of m x is the one arithmetic makes, whose bits are the same
  // whichever operand passes it on: the second product needs the NaN-aware operations only when
  // the first does.
  const bool nans = first_.holds_nan() || second_.holds_nan() || lanes_hold_nan(x, x_size_);
  first_.apply_lanes(x, scratch, nans);
  second_.apply_lanes(scratch, out, nans);
}

}  // namespace qor::clifford::compact
